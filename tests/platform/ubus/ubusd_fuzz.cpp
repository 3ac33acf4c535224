// Fuzz target of the daemon's message parser and handlers: the input is a
// stream of pieces, each sent by one of three clients. One client owns an
// object with a known id (0x1000 + ...) and another a subscriber object
// subscribed to it, so calls, replies and notifications are reachable.
// After every piece the subscriptions must still pair up.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "bus.h"
#include "ubusd_msg.h"

namespace {

uint32_t counter(void *priv)
{
	return (*static_cast<uint32_t *>(priv))++;
}

// Every subscription is listed on both of its objects, equally often.
void check_subscriptions(const ubusd::Bus &bus)
{
	for (const auto &[id, o] : bus.objects)
		for (uint32_t sub : o.subscribers) {
			auto it = bus.objects.find(sub);
			if (it == bus.objects.end() ||
			    std::count(it->second.targets.begin(), it->second.targets.end(), id) !=
				    std::count(o.subscribers.begin(), o.subscribers.end(), sub))
				__builtin_trap();
		}
	for (const auto &[id, o] : bus.objects)
		for (uint32_t target : o.targets)
			if (!bus.objects.count(target))
				__builtin_trap();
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
	uint32_t test = next - 1;
	Bytes add_sub = msg(ADD_OBJECT, 1, 0, {});
	ubusd::bus_feed(bus, ids[1], add_sub.data(), add_sub.size());
	Bytes subscribe = msg(SUBSCRIBE, 2, 0, {u32_attr(A_OBJID, next - 1), u32_attr(A_TARGET, test)});
	ubusd::bus_feed(bus, ids[1], subscribe.data(), subscribe.size());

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
		check_subscriptions(bus);
	}
	return 0;
}
