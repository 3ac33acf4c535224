#include "subscribe.h"

#include <algorithm>

#include "protocol.h"

namespace ubusd {
namespace {

// Messages the daemon itself sends to one of a client's objects are numbered
// per object and carry peer 0.
MsgWriter object_message(Object &obj, uint8_t type)
{
	return MsgWriter(type, ++obj.seq, 0);
}

// Like a call, such a message is dropped when the client's queue is full:
// a stalled client must not make the daemon hold memory without end.
void send_to_owner(Bus &bus, const Object &obj, MsgWriter &w)
{
	auto owner = bus.clients.find(obj.owner);
	if (owner != bus.clients.end())
		bus_queue(owner->second, w.finish());
}

void send_active(Bus &bus, Object &obj, bool active)
{
	MsgWriter w = object_message(obj, MSG_NOTIFY);
	w.put_u32(ATTR_OBJID, obj.id);
	uint8_t flag = active ? 1 : 0;
	w.put_raw(ATTR_ACTIVE, &flag, 1);
	send_to_owner(bus, obj, w);
}

// The SUBSCRIBERS attribute's payload: one int32 attribute (id 0) per id.
std::vector<uint8_t> id_list(const std::vector<uint32_t> &ids)
{
	std::vector<uint8_t> list;
	for (uint32_t id : ids) {
		const uint8_t entry[8] = {0, 0, 0, 8, uint8_t(id >> 24), uint8_t(id >> 16),
					  uint8_t(id >> 8), uint8_t(id)};
		list.insert(list.end(), entry, entry + 8);
	}
	return list;
}

// Removes one occurrence of id from list; false when there is none.
bool erase_one(std::vector<uint32_t> &list, uint32_t id)
{
	auto it = std::find(list.begin(), list.end(), id);
	if (it == list.end())
		return false;
	list.erase(it);
	return true;
}

// The two objects of a SUBSCRIBE or UNSUBSCRIBE, checked in the order of
// OpenWrt's daemon: presence, subscriber, its owner, target and, to
// subscribe, the target's owner.
uint32_t find_pair(Bus &bus, const Client &c, const Msg &m, bool subscribing, Object **sub,
		   Object **target)
{
	const uint8_t *s = m.attr[ATTR_OBJID], *t = m.attr[ATTR_TARGET];
	if (!s || !t)
		return ST_INVALID_ARGUMENT;
	auto si = bus.objects.find(wire_u32(s));
	if (si == bus.objects.end())
		return ST_NOT_FOUND;
	if (si->second.owner != c.id)
		return ST_INVALID_ARGUMENT;
	auto ti = bus.objects.find(wire_u32(t));
	if (ti == bus.objects.end())
		return ST_NOT_FOUND;
	// as with OpenWrt's daemon, a client may not subscribe to its own objects
	if (subscribing && ti->second.owner == c.id)
		return ST_INVALID_ARGUMENT;
	*sub = &si->second;
	*target = &ti->second;
	return ST_OK;
}

void unlink_subscription(Bus &bus, Object &sub, Object &target)
{
	erase_one(sub.targets, target.id);
	if (erase_one(target.subscribers, sub.id) && target.subscribers.empty())
		send_active(bus, target, false);
}

} // namespace

uint32_t bus_subscribe(Bus &bus, Client &c, const Msg &m)
{
	Object *sub = nullptr, *target = nullptr;
	uint32_t rc = find_pair(bus, c, m, true, &sub, &target);
	if (rc != ST_OK)
		return rc;
	target->subscribers.insert(target->subscribers.begin(), sub->id);
	sub->targets.push_back(target->id);
	if (target->subscribers.size() == 1)
		send_active(bus, *target, true);
	return ST_OK;
}

uint32_t bus_unsubscribe(Bus &bus, Client &c, const Msg &m)
{
	Object *sub = nullptr, *target = nullptr;
	uint32_t rc = find_pair(bus, c, m, false, &sub, &target);
	if (rc != ST_OK)
		return rc;
	if (std::find(target->subscribers.begin(), target->subscribers.end(), sub->id) ==
	    target->subscribers.end())
		return ST_NOT_FOUND;
	unlink_subscription(bus, *sub, *target);
	return ST_OK;
}

uint32_t bus_notify(Bus &bus, Client &c, const Msg &m)
{
	const uint8_t *objid = m.attr[ATTR_OBJID], *method = m.attr[ATTR_METHOD];
	if (!objid || !method)
		return ST_INVALID_ARGUMENT;
	auto it = bus.objects.find(wire_u32(objid));
	if (it == bus.objects.end())
		return ST_NOT_FOUND;
	if (it->second.owner != c.id)
		return ST_PERMISSION_DENIED;
	const Object &obj = it->second;
	const uint8_t *no_reply = m.attr[ATTR_NO_REPLY];
	bool reply = !no_reply || no_reply[4] == 0;
	uint8_t one = 1;

	if (reply) {
		std::vector<uint8_t> list = id_list(obj.subscribers);
		MsgWriter w(MSG_STATUS, m.seq, m.peer);
		w.put_u32(ATTR_OBJID, obj.id);
		w.put_raw(ATTR_SUBSCRIBERS, list.data(), list.size());
		w.put_u32(ATTR_STATUS, ST_OK);
		bus_queue(c, w.finish(), true);
	}
	for (uint32_t id : obj.subscribers) {
		auto sub = bus.objects.find(id);
		if (sub == bus.objects.end())
			continue;
		auto owner = bus.clients.find(sub->second.owner);
		if (owner == bus.clients.end())
			continue;
		MsgWriter w(MSG_INVOKE, m.seq, c.id);
		if (!reply)
			w.put_raw(ATTR_NO_REPLY, &one, 1);
		bus_put_call(w, id, c, m);
		bus_queue(owner->second, w.finish());
	}
	return kNoReply;
}

void bus_drop_subscriptions(Bus &bus, Object &obj)
{
	bool had = !obj.subscribers.empty();
	std::vector<uint32_t> subscribers;
	subscribers.swap(obj.subscribers);
	for (uint32_t id : subscribers) {
		auto sub = bus.objects.find(id);
		if (sub == bus.objects.end())
			continue;
		erase_one(sub->second.targets, obj.id);
		MsgWriter w = object_message(sub->second, MSG_UNSUBSCRIBE);
		w.put_u32(ATTR_OBJID, id);
		w.put_u32(ATTR_TARGET, obj.id);
		send_to_owner(bus, sub->second, w);
	}
	if (had)
		send_active(bus, obj, false);
	std::vector<uint32_t> targets;
	targets.swap(obj.targets);
	for (uint32_t id : targets) {
		auto target = bus.objects.find(id);
		if (target == bus.objects.end())
			continue;
		if (erase_one(target->second.subscribers, obj.id) && target->second.subscribers.empty())
			send_active(bus, target->second, false);
	}
}

} // namespace ubusd
