/*
 * Splits the bytes received from a client into messages and carries them out against the maps of
 * the shared Bus, leaving replies in the clients' output queues. bus_feed cuts off whole messages
 * and handle_message picks the handler, whose returned status is queued after any data, unless it
 * is kNoReply because someone else will answer. A call travels to the queue of the object's owner,
 * and the answer returns through handle_response, with the peer field rewritten in both
 * directions. An object is recorded in up to three maps (objects, paths, types), which
 * handle_add_object and remove_object must keep in step.
 */
#include "bus.h"

#include "protocol.h"
#include "subscribe.h"

#include <sys/random.h>

#include <cstring>

namespace ubusd {
namespace {

constexpr uint32_t kFirstId = 1024; // ids below are reserved for system objects

uint32_t system_random(void *)
{
	uint32_t v = 0;
	// Repeats on an error or a short read, so v is returned only when all four bytes are random.
	while (getrandom(&v, sizeof(v), 0) != sizeof(v)) {
	}
	return v;
}

template <class Map> uint32_t new_id(Bus &bus, const Map &used)
{
	auto rnd = bus.random ? bus.random : system_random;
	for (;;) {
		// Draws until an id is both outside the reserved range and unused in this map: 1023 is
		// rejected, 1024 is accepted if free. A replacement source that keeps repeating taken
		// values would loop forever.
		uint32_t id = rnd(bus.random_priv);
		if (id >= kFirstId && !used.count(id))
			return id;
	}
}

void send_status(Client &c, const Msg &req, uint32_t status)
{
	// Sequence and peer are echoed from the request, which is how the client finds the request
	// this status ends.
	MsgWriter w(MSG_STATUS, req.seq, req.peer);
	w.put_u32(ATTR_STATUS, status);
	bus_queue(c, w.finish(), true);
}

// A reply to c's own request.
void send_data(Client &c, MsgWriter &w)
{
	bus_queue(c, w.finish(), true);
}

// Checks a signature: a list of named blobmsg tables, one per method.
bool signature_ok(const uint8_t *sig)
{
	uint32_t raw = wire_raw_len(sig);
	const uint8_t *pos = sig + 4;
	size_t rem = raw - 4;
	while (rem > 0) {
		if (rem < 4)
			return false;
		uint32_t head = wire_be32(pos);
		uint32_t len = head & 0x00ffffffu;
		// The top bit marks a blobmsg attribute and the next seven bits give its type, 2 being a
		// table.
		if (len < 4 || len > rem || !(head & 0x80000000u) || ((head >> 24) & 0x7f) != 2)
			return false;
		// blobmsg name header: BE length, name, NUL, padding
		if (len < 6)
			return false;
		// For the name "get", namelen is 3 and the padded header 8, so len must be at least 12 and
		// the NUL is expected at pos[9]. The length test stands before that read and keeps it
		// inside the entry.
		size_t namelen = size_t(pos[4]) << 8 | pos[5];
		size_t hdrlen = wire_pad(2 + namelen + 1);
		if (namelen == 0 || 4 + hdrlen > len || pos[6 + namelen] != 0)
			return false;
		// The last entry may come without its padding; the cap keeps rem from wrapping below zero.
		size_t padded = wire_pad(len) > rem ? rem : wire_pad(len);
		pos += padded;
		rem -= padded;
	}
	return true;
}

void drop_type(Bus &bus, uint32_t id, bool *died)
{
	auto it = bus.types.find(id);
	if (it == bus.types.end())
		return;
	// died is only ever set to true here, so callers must initialise it. Type 0 is never in the
	// map and returns above.
	if (--it->second.refs <= 0) {
		bus.types.erase(it);
		*died = true;
	}
}

void remove_object(Bus &bus, uint32_t id, bool *type_died)
{
	auto it = bus.objects.find(id);
	if (it == bus.objects.end())
		return;
	// Done first, while the object and its subscription lists still exist; the path and type are
	// likewise read before the erase below.
	bus_drop_subscriptions(bus, it->second);
	if (!it->second.path.empty())
		bus.paths.erase(it->second.path);
	if (it->second.type)
		drop_type(bus, it->second.type, type_died);
	bus.objects.erase(it);
}

void put_lookup_data(Bus &bus, Client &c, const Msg &req, const Object &o)
{
	MsgWriter w(MSG_DATA, req.seq, req.peer);
	w.put_string(ATTR_OBJPATH, o.path);
	w.put_u32(ATTR_OBJID, o.id);
	w.put_u32(ATTR_OBJTYPE, o.type);
	// operator[] would create an empty type for an unknown id, so callers check with listed()
	// first.
	w.put_attr(bus.types[o.type].signature.data());
	send_data(c, w);
}

uint32_t handle_lookup(Bus &bus, Client &c, const Msg &m)
{
	const uint8_t *p = m.attr[ATTR_OBJPATH];
	// Objects without a type stay out of lookups, even when named by their exact path.
	auto listed = [&](const Object &o) { return o.type != 0 && bus.types.count(o.type); };
	if (!p) {
		// A lookup without a path succeeds even if nothing is listed, unlike a pattern without a
		// match, which gives NOT_FOUND.
		for (auto &[path, id] : bus.paths)
			if (listed(bus.objects[id]))
				put_lookup_data(bus, c, m, bus.objects[id]);
		return ST_OK;
	}
	std::string_view path = wire_string(p);
	if (path.empty())
		return ST_INVALID_ARGUMENT;
	bool found = false;
	if (path.back() == '*') {
		std::string prefix(path.substr(0, path.size() - 1));
		// The map is sorted, so paths sharing a prefix are adjacent: "net*" starts at the first
		// path not below "net" and stops at the first that does not begin with it. A lone "*" has
		// an empty prefix and covers every path.
		for (auto it = bus.paths.lower_bound(prefix);
		     it != bus.paths.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
			if (listed(bus.objects[it->second])) {
				put_lookup_data(bus, c, m, bus.objects[it->second]);
				found = true;
			}
		}
	} else {
		auto it = bus.paths.find(std::string(path));
		if (it != bus.paths.end() && listed(bus.objects[it->second])) {
			put_lookup_data(bus, c, m, bus.objects[it->second]);
			found = true;
		}
	}
	return found ? ST_OK : ST_NOT_FOUND;
}

uint32_t handle_add_object(Bus &bus, Client &c, const Msg &m)
{
	Object o;
	o.owner = c.id;
	if (const uint8_t *p = m.attr[ATTR_OBJPATH]) {
		o.path = std::string(wire_string(p));
		if (o.path.empty() || bus.paths.count(o.path))
			return ST_INVALID_ARGUMENT;
	}
	bool new_type = false;
	// A signature creates a new type and takes precedence over a type id sent with it. Each
	// refusal returns before a map is changed, so a failed request leaves nothing behind.
	if (const uint8_t *s = m.attr[ATTR_SIGNATURE]) {
		if (!signature_ok(s))
			return ST_INVALID_ARGUMENT;
		o.type = new_id(bus, bus.types);
		ObjType &t = bus.types[o.type];
		t.signature.assign(s, s + wire_raw_len(s));
		// Padded with zeros to the aligned size: a signature of 17 bytes is stored as 20.
		t.signature.resize(wire_pad(t.signature.size()), 0);
		t.refs = 1;
		new_type = true;
	} else if (const uint8_t *t = m.attr[ATTR_OBJTYPE]) {
		auto it = bus.types.find(wire_u32(t));
		if (it == bus.types.end())
			return ST_INVALID_ARGUMENT;
		o.type = it->first;
		it->second.refs++;
	}
	o.id = new_id(bus, bus.objects);
	if (!o.path.empty())
		bus.paths[o.path] = o.id;
	bus.objects[o.id] = o;

	MsgWriter w(MSG_DATA, m.seq, m.peer);
	w.put_u32(ATTR_OBJID, o.id);
	if (new_type)
		w.put_u32(ATTR_OBJTYPE, o.type);
	send_data(c, w);
	return ST_OK;
}

uint32_t handle_remove_object(Bus &bus, Client &c, const Msg &m)
{
	const uint8_t *p = m.attr[ATTR_OBJID];
	if (!p)
		return ST_INVALID_ARGUMENT;
	auto it = bus.objects.find(wire_u32(p));
	if (it == bus.objects.end())
		return ST_NOT_FOUND;
	if (it->second.owner != c.id)
		return ST_PERMISSION_DENIED;
	// Copied out because remove_object erases the element that the iterator refers to.
	uint32_t id = it->first, type = it->second.type;
	auto t = bus.types.find(type);
	// Worked out in advance, since the reply naming the dying type is queued before the object is
	// removed. One remaining reference means this object is the type's last user.
	bool died = t != bus.types.end() && t->second.refs <= 1;
	MsgWriter w(MSG_DATA, m.seq, m.peer);
	w.put_u32(ATTR_OBJID, id);
	if (died)
		w.put_u32(ATTR_OBJTYPE, type);
	send_data(c, w);
	// what its subscribers and its owner hear of it comes between the
	// reply's data and its status, as from OpenWrt's daemon
	remove_object(bus, id, &died);
	return ST_OK;
}

uint32_t handle_invoke(Bus &bus, Client &c, const Msg &m)
{
	const uint8_t *obj = m.attr[ATTR_OBJID];
	const uint8_t *method = m.attr[ATTR_METHOD];
	if (!obj || !method)
		return ST_INVALID_ARGUMENT;
	auto it = bus.objects.find(wire_u32(obj));
	if (it == bus.objects.end())
		return ST_NOT_FOUND;
	auto owner = bus.clients.find(it->second.owner);
	if (owner == bus.clients.end())
		return ST_NOT_FOUND;
	// ACL files are not read: every user may call every method.
	MsgWriter w(MSG_INVOKE, m.seq, c.id);
	// The header carries the caller's id as peer. The owner sends it back in its answer, and
	// handle_response uses it to find the caller.
	bus_put_call(w, it->first, c, m);
	// Not the owner's own reply, so a full queue drops the call, and the caller then gets no
	// status from here.
	bus_queue(owner->second, w.finish());
	return kNoReply;
}

// DATA and STATUS from an object's owner go to the caller named in peer,
// with peer rewritten to the object. Anything else is dropped silently.
void handle_response(Bus &bus, Client &c, const Msg &m, const uint8_t *buf, size_t total)
{
	const uint8_t *obj = m.attr[ATTR_OBJID];
	int needed = m.type == MSG_DATA ? ATTR_DATA : ATTR_STATUS;
	if (!obj || !m.attr[needed])
		return;
	auto o = bus.objects.find(wire_u32(obj));
	// Only the owner may answer for an object; otherwise a client could reply in another's name.
	if (o == bus.objects.end() || o->second.owner != c.id)
		return;
	auto dest = bus.clients.find(m.peer);
	if (dest == bus.clients.end())
		return;
	std::vector<uint8_t> out(buf, buf + total);
	uint32_t id = o->first;
	// Bytes 4 to 7 of the header are the peer, big-endian: id 123456 becomes 00 01 e2 40. The rest
	// of the message is passed on unchanged.
	out[4] = uint8_t(id >> 24);
	out[5] = uint8_t(id >> 16);
	out[6] = uint8_t(id >> 8);
	out[7] = uint8_t(id);
	bus_queue(dest->second, std::move(out));
}

void handle_message(Bus &bus, uint32_t client, const uint8_t *buf, size_t total)
{
	// The client must exist, as operator[] would create one; bus_feed has looked it up before
	// calling.
	Client &c = bus.clients[client];
	Msg m;
	bool parsed = wire_parse(buf, total, &m) == 0;
	// These are answers themselves and get no status, not even when malformed.
	if (m.type == MSG_DATA || m.type == MSG_STATUS) {
		if (parsed)
			handle_response(bus, c, m, buf, total);
		return;
	}
	uint32_t status;
	if (!parsed) {
		status = ST_INVALID_ARGUMENT;
	} else {
		switch (m.type) {
		case MSG_PING: {
			MsgWriter w(MSG_DATA, m.seq, m.peer);
			w.set_root(m.root);
			send_data(c, w);
			status = ST_OK;
			break;
		}
		case MSG_LOOKUP:
			status = handle_lookup(bus, c, m);
			break;
		case MSG_INVOKE:
			status = handle_invoke(bus, c, m);
			break;
		case MSG_ADD_OBJECT:
			status = handle_add_object(bus, c, m);
			break;
		case MSG_REMOVE_OBJECT:
			status = handle_remove_object(bus, c, m);
			break;
		case MSG_SUBSCRIBE:
			status = bus_subscribe(bus, c, m);
			break;
		case MSG_UNSUBSCRIBE:
			status = bus_unsubscribe(bus, c, m);
			break;
		case MSG_NOTIFY:
			status = bus_notify(bus, c, m);
			break;
		case MSG_MONITOR:
			status = ST_NOT_SUPPORTED;
			break;
		default:
			status = ST_INVALID_COMMAND;
			break;
		}
	}
	if (status != kNoReply)
		send_status(c, m, status);
}

} // namespace

void bus_queue(Client &c, std::vector<uint8_t> msg, bool own)
{
	// What still waits to be written counts, as with OpenWrt's daemon: a
	// stopped subscriber then gets the same number of notifications from both.
	if (!own && c.out_bytes - c.out_off + msg.size() > kMaxQueued) {
		// With 1048570 bytes waiting, a message of 6 still fits exactly and one of 10 is dropped.
		// The sender is not told; only this count shows it.
		c.dropped++;
		return;
	}
	// Added before the move, which may leave msg empty.
	c.out_bytes += msg.size();
	c.out.push_back(std::move(msg));
}

void bus_put_call(MsgWriter &w, uint32_t object, const Client &caller, const Msg &m)
{
	w.put_u32(ATTR_OBJID, object);
	w.put_attr(m.attr[ATTR_METHOD]);
	w.put_string(ATTR_USER, caller.user);
	w.put_string(ATTR_GROUP, caller.group);
	if (const uint8_t *data = m.attr[ATTR_DATA])
		w.put_attr(data);
}

Client &bus_add_client(Bus &bus, int fd, const std::string &user, const std::string &group)
{
	uint32_t id = new_id(bus, bus.clients);
	// A std::map does not move its elements, so the returned reference stays valid until this
	// client is removed.
	Client &c = bus.clients[id];
	c.id = id;
	c.fd = fd;
	c.user = user;
	c.group = group;
	// The peer field tells the client its id. Being queued at registration, HELLO is the first
	// message it receives.
	MsgWriter w(MSG_HELLO, 0, id);
	bus_queue(c, w.finish(), true);
	return c;
}

void bus_remove_client(Bus &bus, uint32_t id)
{
	for (auto it = bus.objects.begin(); it != bus.objects.end();) {
		// Taken before remove_object erases the current element, which would invalidate it.
		auto next = std::next(it);
		if (it->second.owner == id) {
			bool died = false;
			remove_object(bus, it->first, &died);
		}
		it = next;
	}
	bus.clients.erase(id);
}

int bus_feed(Bus &bus, uint32_t client, const uint8_t *data, size_t len)
{
	auto it = bus.clients.find(client);
	if (it == bus.clients.end())
		return -1;
	Client &c = it->second;
	std::vector<uint8_t> &in = c.in;
	in.insert(in.end(), data, data + len);
	size_t off = 0;
	int rc = 0;
	c.held = false;
	for (;;) {
		size_t total = 0;
		// Checked before each message, because handling the previous one may have filled this
		// client's queue. A bad length counts as held too, so a later call gets to report it.
		if (!bus_wants_input(c)) {
			c.held = wire_frame(in.data() + off, in.size() - off, &total) != Frame::need_more;
			break;
		}
		Frame f = wire_frame(in.data() + off, in.size() - off, &total);
		if (f == Frame::bad) {
			rc = -1;
			break;
		}
		if (f == Frame::need_more)
			break;
		// Handling may queue on any client, but never adds or removes
		// one, so `in` stays valid.
		handle_message(bus, client, in.data() + off, total);
		off += total;
	}
	// Handled bytes go in one erase at the end: of 100 bytes holding two messages of 40, the last
	// 20 stay for the next call.
	in.erase(in.begin(), in.begin() + off);
	return rc;
}

} // namespace ubusd
