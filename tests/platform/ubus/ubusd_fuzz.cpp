// Fuzz target of the daemon's message parser and handlers: the input is a
// stream of pieces, each sent by one of three clients. One client owns an
// object with a known id (0x1000 + ...), so calls and replies are reachable.
#include <cstddef>
#include <cstdint>

#include "bus.h"
#include "ubusd_msg.h"

namespace {

uint32_t counter(void *priv)
{
	return (*static_cast<uint32_t *>(priv))++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace ubus_test;
	ubusd::Bus bus;
	uint32_t next = 0x1000;
	bus.random = counter;
	bus.random_priv = &next;
	uint32_t ids[3];
	for (auto &id : ids)
		id = ubusd::bus_add_client(bus, -1, "root", "root").id;
	Bytes add = msg(ADD_OBJECT, 1, 0, {str_attr(A_OBJPATH, "test"), echo_signature()});
	ubusd::bus_feed(bus, ids[0], add.data(), add.size());

	// Each piece: one byte client, one byte length, then that many bytes.
	while (size >= 2) {
		size_t who = data[0] % 3;
		size_t len = data[1];
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		if (ubusd::bus_feed(bus, ids[who], data, len) != 0) {
			ubusd::bus_remove_client(bus, ids[who]);
			ids[who] = ubusd::bus_add_client(bus, -1, "user", "group").id;
		}
		data += len;
		size -= len;
		for (auto &[id, c] : bus.clients) {
			c.out.clear();
			c.out_bytes = 0;
		}
	}
	return 0;
}
