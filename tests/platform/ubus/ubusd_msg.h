// Helpers of the daemon tests: raw protocol messages built byte by byte
// (independently of the code under test) and hex dumps to compare with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ubus_test {

using Bytes = std::vector<uint8_t>;

enum : uint8_t {
	HELLO,
	STATUS,
	DATA,
	PING,
	LOOKUP,
	INVOKE,
	ADD_OBJECT,
	REMOVE_OBJECT,
	SUBSCRIBE,
	UNSUBSCRIBE,
	NOTIFY,
	MONITOR,
};
enum : int {
	A_STATUS = 1,
	A_OBJPATH,
	A_OBJID,
	A_METHOD,
	A_OBJTYPE,
	A_SIGNATURE,
	A_DATA,
	A_TARGET,
	A_ACTIVE,
	A_NO_REPLY,
	A_SUBSCRIBERS,
	A_USER,
	A_GROUP,
};

inline void put32(Bytes &b, uint32_t v)
{
	b.push_back(uint8_t(v >> 24));
	b.push_back(uint8_t(v >> 16));
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}

inline uint32_t get32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A plain blob attribute: id, payload, zero padding.
inline Bytes attr(int id, const Bytes &payload)
{
	Bytes b;
	// Room for all at once; the growth steps draw a false -Wstringop-overread from GCC 12 at -O3.
	b.reserve(4 + payload.size() + 3);
	put32(b, uint32_t(id) << 24 | uint32_t(4 + payload.size()));
	b.insert(b.end(), payload.begin(), payload.end());
	while (b.size() % 4)
		b.push_back(0);
	return b;
}

inline Bytes u32_attr(int id, uint32_t v)
{
	Bytes p;
	put32(p, v);
	return attr(id, p);
}

inline Bytes u8_attr(int id, uint8_t v)
{
	return attr(id, Bytes{v});
}

inline Bytes str_attr(int id, std::string_view s)
{
	Bytes p(s.begin(), s.end());
	p.push_back(0);
	return attr(id, p);
}

// Bytes from hex text; spaces are ignored.
inline Bytes from_hex(std::string_view hex)
{
	Bytes b;
	int hi = -1;
	for (char c : hex) {
		int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (v < 0)
			continue;
		if (hi < 0) {
			hi = v;
		} else {
			b.push_back(uint8_t(hi << 4 | v));
			hi = -1;
		}
	}
	return b;
}

// Hex words separated by spaces, as the byte traces are written.
inline std::string to_hex(const uint8_t *p, size_t n)
{
	std::string s;
	char buf[3];
	for (size_t i = 0; i < n; i++) {
		if (i && i % 4 == 0)
			s += ' ';
		snprintf(buf, sizeof(buf), "%02x", p[i]);
		s += buf;
	}
	return s;
}

inline std::string to_hex(const Bytes &b)
{
	return to_hex(b.data(), b.size());
}

inline std::string hex32(uint32_t v)
{
	char buf[9];
	snprintf(buf, sizeof(buf), "%08x", v);
	return buf;
}

// A whole message: header, then the root (id 0) holding attrs.
inline Bytes msg(uint8_t type, uint16_t seq, uint32_t peer, const std::vector<Bytes> &attrs)
{
	Bytes body;
	for (auto &a : attrs)
		body.insert(body.end(), a.begin(), a.end());
	Bytes b = {0, type, uint8_t(seq >> 8), uint8_t(seq)};
	put32(b, peer);
	put32(b, uint32_t(4 + body.size()));
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

// The signature of one method "echo" with an INT32 argument "a".
inline Bytes echo_signature()
{
	return attr(A_SIGNATURE, from_hex("82000018 00046563 686f0000 8500000c 00016100 00000005"));
}

} // namespace ubus_test
