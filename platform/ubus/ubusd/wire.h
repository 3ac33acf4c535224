// Message framing of the bus daemon: reading a message's header and root,
// splitting the root into its attributes with their type checks, and
// building messages. Pure functions on byte buffers, no I/O; used by the
// daemon's single thread and by the parser's fuzz target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ubusd {

constexpr size_t kHeaderLen = 8;	 // struct ubus_msghdr
constexpr size_t kMaxMsgLen = 1048576;	 // padded length of the root
constexpr int kAttrMax = 14;		 // UBUS_ATTR_MAX

enum class Frame {
	need_more, // not enough bytes for a whole message yet
	ok,	   // a whole message of *total bytes is at the start
	bad,	   // the root announces an impossible length: drop the client
};

// Looks at the start of a client's input. On ok, *total is header + root.
Frame wire_frame(const uint8_t *buf, size_t len, size_t *total);

// One parsed message; pointers into the caller's buffer.
struct Msg {
	uint8_t type = 0;
	uint16_t seq = 0;
	uint32_t peer = 0;
	const uint8_t *root = nullptr; // the root attribute (header included)
	size_t root_len = 0;	       // its raw length
	// Each known attribute (last occurrence), header included, or nullptr.
	std::array<const uint8_t *, kAttrMax> attr{};
};

// Splits a framed message. 0, or -1 when the root is not a plain id-0
// attribute, an attribute runs past the root, or a known attribute fails
// its type check (then the message is refused, the stream stays in step).
// An attribute whose raw length is 1 to 3 is passed over, as OpenWrt's
// daemon does.
int wire_parse(const uint8_t *buf, size_t total, Msg *msg);

uint32_t wire_be32(const uint8_t *p);		      // 4 bytes big-endian
uint32_t wire_u32(const uint8_t *attr);		      // payload of an int32 attribute
std::string_view wire_string(const uint8_t *attr);    // without the NUL
uint32_t wire_raw_len(const uint8_t *attr);	      // raw length of an attribute
inline size_t wire_pad(size_t n) { return (n + 3) & ~size_t(3); }

// Builds one message: header, then attributes appended to the root.
struct MsgWriter {
	std::vector<uint8_t> buf;

	MsgWriter(uint8_t type, uint16_t seq, uint32_t peer);
	void put_u32(int id, uint32_t v);
	void put_string(int id, std::string_view s);
	void put_raw(int id, const void *data, size_t len);
	// Appends an attribute exactly as found (header, payload, padding).
	void put_attr(const uint8_t *attr);
	// Replaces the root by the root of another message (header kept).
	void set_root(const uint8_t *root);
	std::vector<uint8_t> finish();
};

} // namespace ubusd
