/*
 * Turns a client's byte stream into checked messages and builds outgoing ones. wire_frame finds
 * where a message ends, and its total bounds wire_parse, which records where each known attribute
 * starts instead of copying it, so the input buffer must outlive the Msg. The accessors check
 * nothing themselves: they rely on the type checks made during parsing. MsgWriter works the other
 * way, appending attributes behind a root header whose length finish fills in last.
 */
#include "wire.h"

#include <cstring>

namespace ubusd {
namespace {

constexpr uint32_t kExtended = 0x80000000u;
constexpr uint32_t kLenMask = 0x00ffffffu;

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

enum class Kind { int32, int8, string, nested };

// Blob types of the message attributes, by id (0 unused).
constexpr Kind kKinds[kAttrMax] = {
	Kind::nested, // UNSPEC
	Kind::int32,  // STATUS
	Kind::string, // OBJPATH
	Kind::int32,  // OBJID
	Kind::string, // METHOD
	Kind::int32,  // OBJTYPE
	Kind::nested, // SIGNATURE
	Kind::nested, // DATA
	Kind::int32,  // TARGET
	Kind::int8,   // ACTIVE
	Kind::int8,   // NO_REPLY
	Kind::nested, // SUBSCRIBERS
	Kind::string, // USER
	Kind::string, // GROUP
};

bool type_ok(Kind kind, const uint8_t *payload, size_t len)
{
	switch (kind) {
	case Kind::int32:
		return len == 4;
	case Kind::int8:
		return len == 1;
	case Kind::string:
		// The length test comes first, so an empty payload is never indexed. wire_string needs
		// both halves: it subtracts the NUL from the length.
		return len >= 1 && payload[len - 1] == 0;
	case Kind::nested:
		return true;
	}
	return false;
}

} // namespace

uint32_t wire_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t wire_raw_len(const uint8_t *attr)
{
	return wire_be32(attr) & kLenMask;
}

Frame wire_frame(const uint8_t *buf, size_t len, size_t *total)
{
	if (len < kHeaderLen + 4)
		return Frame::need_more;
	uint32_t raw = wire_raw_len(buf + kHeaderLen);
	// Judged before the body has arrived, so an impossible length is refused after 12 bytes. The
	// limit applies to the padded length: a raw 1048577 pads to 1048580 and is bad.
	if (raw < 4 || wire_pad(raw) > kMaxMsgLen)
		return Frame::bad;
	if (len < kHeaderLen + raw)
		return Frame::need_more;
	*total = kHeaderLen + raw;
	return Frame::ok;
}

int wire_parse(const uint8_t *buf, size_t total, Msg *msg)
{
	*msg = Msg{};
	if (total < kHeaderLen + 4)
		return -1;
	msg->type = buf[1];
	msg->seq = uint16_t(buf[2] << 8 | buf[3]);
	msg->peer = wire_be32(buf + 4);
	const uint8_t *root = buf + kHeaderLen;
	uint32_t word = wire_be32(root);
	uint32_t raw = word & kLenMask;
	if ((word & ~kLenMask) != 0 || raw < 4 || kHeaderLen + raw > total)
		return -1;
	msg->root = root;
	msg->root_len = raw;

	const uint8_t *pos = root + 4;
	size_t rem = raw - 4;
	while (rem > 0) {
		if (rem < 4)
			return -1;
		uint32_t head = wire_be32(pos);
		uint32_t len = head & kLenMask;
		if (len > 0 && len < 4) {
			// shorter than its own header: OpenWrt's parser passes over
			// its 4 padded bytes, and clients rely on such replies
			// getting through
			pos += 4;
			// Cannot wrap: rem is at least 4 here.
			rem -= 4;
			continue;
		}
		if (len < 4 || len > rem)
			return -1;
		size_t padded = wire_pad(len);
		if (padded > rem)
			padded = rem; // a final attribute may lack its padding
		int id = int((head >> 24) & 0x7f);
		// Extended attributes and ids outside the table are stepped over unchecked. A head of
		// 0x03000008 is id 3 with 4 payload bytes, which passes as an int32.
		if (!(head & kExtended) && id > 0 && id < kAttrMax) {
			if (!type_ok(kKinds[id], pos + 4, len - 4))
				return -1;
			msg->attr[id] = pos;
		}
		pos += padded;
		rem -= padded;
	}
	return 0;
}

uint32_t wire_u32(const uint8_t *attr)
{
	return wire_be32(attr + 4);
}

std::string_view wire_string(const uint8_t *attr)
{
	// For "ab" the raw length is 7, so len is 3 and the view covers 2 characters.
	uint32_t len = wire_raw_len(attr) - 4;
	return std::string_view(reinterpret_cast<const char *>(attr + 4), len - 1);
}

MsgWriter::MsgWriter(uint8_t type, uint16_t seq, uint32_t peer)
{
	buf.resize(kHeaderLen + 4);
	buf[0] = 0;
	buf[1] = type;
	buf[2] = uint8_t(seq >> 8);
	buf[3] = uint8_t(seq);
	put_be32(&buf[4], peer);
}

void MsgWriter::put_raw(int id, const void *data, size_t len)
{
	size_t at = buf.size();
	// The stored length leaves out the padding: 5 payload bytes record 9 but occupy 12, the rest
	// zeroed.
	buf.resize(at + wire_pad(4 + len), 0);
	put_be32(&buf[at], uint32_t(id) << 24 | uint32_t(4 + len));
	// An empty vector's data may be null, which memcpy must not be given.
	if (len)
		std::memcpy(&buf[at + 4], data, len);
}

void MsgWriter::put_u32(int id, uint32_t v)
{
	uint8_t b[4];
	put_be32(b, v);
	put_raw(id, b, 4);
}

void MsgWriter::put_string(int id, std::string_view s)
{
	size_t at = buf.size();
	put_raw(id, s.data(), s.size() + 1);
	buf[at + 4 + s.size()] = 0;
}

void MsgWriter::put_attr(const uint8_t *attr)
{
	size_t len = wire_raw_len(attr);
	size_t at = buf.size();
	buf.resize(at + wire_pad(len), 0);
	std::memcpy(&buf[at], attr, len);
}

void MsgWriter::set_root(const uint8_t *root)
{
	size_t len = wire_raw_len(root);
	// Drops every attribute put so far.
	buf.resize(kHeaderLen);
	buf.resize(kHeaderLen + len);
	std::memcpy(&buf[kHeaderLen], root, len);
}

std::vector<uint8_t> MsgWriter::finish()
{
	// The length counts the last attribute's padding too. The buffer is moved out, so the writer
	// is spent afterwards.
	put_be32(&buf[kHeaderLen], uint32_t(buf.size() - kHeaderLen));
	return std::move(buf);
}

} // namespace ubusd
