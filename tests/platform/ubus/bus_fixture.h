// The daemon's message handling driven without sockets: a bus whose ids
// come from a counter, clients fed raw messages, and what each is sent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "ubusd_msg.h"

namespace ubus_test {

// Ids come from a counter so that the expected bytes are fixed.
inline uint32_t counter(void *priv)
{
	return (*static_cast<uint32_t *>(priv))++;
}

struct BusFixture {
	ubusd::Bus bus;
	uint32_t next = 0x1000;

	BusFixture()
	{
		bus.random = counter;
		bus.random_priv = &next;
	}

	uint32_t connect(const char *user = "root", const char *group = "root")
	{
		uint32_t id = ubusd::bus_add_client(bus, -1, user, group).id;
		take(id);
		return id;
	}

	int feed(uint32_t id, const Bytes &b)
	{
		return ubusd::bus_feed(bus, id, b.data(), b.size());
	}

	// Everything queued for a client, as hex, one message per entry.
	std::vector<std::string> take(uint32_t id)
	{
		std::vector<std::string> out;
		ubusd::Client &c = bus.clients.at(id);
		for (auto &m : c.out)
			out.push_back(to_hex(m));
		c.out.clear();
		c.out_bytes = 0;
		return out;
	}

	std::string status(uint16_t seq, uint32_t peer, uint32_t code)
	{
		return to_hex(msg(STATUS, seq, peer, {u32_attr(A_STATUS, code)}));
	}

	// Publishes path with the echo signature; returns the object id.
	uint32_t add(uint32_t client, const char *path)
	{
		feed(client, msg(ADD_OBJECT, 1, 0, {str_attr(A_OBJPATH, path), echo_signature()}));
		auto out = take(client);
		EXPECT_EQ(out.size(), 2u);
		return bus.paths.at(path);
	}
};

} // namespace ubus_test
