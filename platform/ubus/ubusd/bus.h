// State of the bus daemon: the connected clients, the objects they publish,
// the object types and the subscriptions, and the handling of each message
// a client sends.
// No I/O: replies are queued on the clients and the caller writes them out.
// One thread (the daemon's loop, or a fuzz target) owns a Bus; no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "wire.h"

namespace ubusd {

// Past this many queued bytes the daemon stops reading a client's requests
// until it has read its replies, and drops what other clients send it (calls
// to its objects, replies to its calls), so that a client that stops
// reading holds neither memory nor anyone else up. Replies to its own
// requests are never dropped: a lookup of many objects arrives whole.
constexpr size_t kMaxQueued = 1048576;

struct Client {
	uint32_t id = 0;
	int fd = -1;
	std::string user; // caller identity passed along with its calls
	std::string group;
	std::vector<uint8_t> in;		 // bytes received, not yet handled
	std::deque<std::vector<uint8_t>> out; // messages waiting to be written
	size_t out_off = 0;			 // bytes of out.front() already written
	size_t out_bytes = 0;			 // sum of queued bytes
	size_t dropped = 0;			 // messages dropped on a full queue
	bool held = false; // whole requests in `in` wait for the queue to drain
};

struct ObjType {
	std::vector<uint8_t> signature; // the SIGNATURE attribute, verbatim
	int refs = 0;
};

struct Object {
	uint32_t id = 0;
	std::string path; // empty: an object without a path
	uint32_t type = 0; // 0: no type
	uint32_t owner = 0;
	// Objects subscribed to this one, newest first, one entry per
	// subscription: one that subscribes twice is told twice, as by
	// OpenWrt's daemon.
	std::vector<uint32_t> subscribers;
	std::vector<uint32_t> targets; // objects this one subscribes to, likewise
	uint16_t seq = 0; // of the last message the daemon itself sent to it
};

struct Bus {
	std::map<uint32_t, Client> clients;
	std::map<uint32_t, Object> objects;
	std::map<std::string, uint32_t> paths; // path -> object id, strcmp order
	std::map<uint32_t, ObjType> types;
	// Source of random 32-bit values for ids; getrandom unless replaced.
	uint32_t (*random)(void *priv) = nullptr;
	void *random_priv = nullptr;
};

// Registers a connection and queues its HELLO. Returns the new client.
Client &bus_add_client(Bus &bus, int fd, const std::string &user, const std::string &group);

// Forgets a client and every object it published.
void bus_remove_client(Bus &bus, uint32_t id);

// Appends received bytes to the client's input and handles each whole
// message, until the client's queue is full: the rest is held (one read's
// worth of small requests could otherwise queue thousands of replies) and
// handled by a later call, with or without new bytes, once it is not.
// 0, or -1 when the client announced an impossible message length and must
// be dropped (the caller then calls bus_remove_client).
int bus_feed(Bus &bus, uint32_t client, const uint8_t *data, size_t len);

// Queues one message for a client. A message from another client or from
// the daemon itself is dropped when the bytes still to be written would
// pass kMaxQueued; own (a reply to c's request) never is.
void bus_queue(Client &c, std::vector<uint8_t> msg, bool own = false);

// Appends what a call (or a notification) m from caller brings to the
// owner of object: OBJID, METHOD (m must have it), the caller's user and
// group, DATA if any.
void bus_put_call(MsgWriter &w, uint32_t object, const Client &caller, const Msg &m);

// Whether the daemon should read more requests from c now.
inline bool bus_wants_input(const Client &c)
{
	return c.out_bytes < kMaxQueued;
}

} // namespace ubusd
