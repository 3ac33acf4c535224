// Subscriptions of objects to other objects' notifications: the handlers of
// SUBSCRIBE, UNSUBSCRIBE and NOTIFY, and what the removal of an object tells
// its subscribers and the objects it subscribes to. Called from bus.cpp's
// message handling; same thread rules as bus.h.
#pragma once

#include "bus.h"
#include "wire.h"

namespace ubusd {

// SUBSCRIBE from c: the object OBJID, c's own, subscribes to TARGET. Returns
// the status for c: 0; 2 without both ids, when OBJID is not c's or TARGET
// is c's own too; 4 when either is unknown. TARGET's owner hears ACTIVE 1
// when it gains its first subscriber.
uint32_t bus_subscribe(Bus &bus, Client &c, const Msg &m);

// UNSUBSCRIBE from c: ends one subscription of OBJID to TARGET. 0; 2 as for
// SUBSCRIBE; 4 when either is unknown or there is no such subscription.
// TARGET's owner hears ACTIVE 0 when it loses its last subscriber.
uint32_t bus_unsubscribe(Bus &bus, Client &c, const Msg &m);

// NOTIFY from c about its object OBJID: forwards the notification (METHOD,
// DATA) to every subscriber as a call, with NO_REPLY when c asked for none.
// Returns kNoReply when done: without NO_REPLY c has been sent the status
// with the list of subscribers whose answers to wait for. Else the status
// for c: 2 without OBJID or METHOD, 4 unknown object, 6 not c's.
uint32_t bus_notify(Bus &bus, Client &c, const Msg &m);

// Ends every subscription to and of obj, which is being removed: each
// subscriber hears UNSUBSCRIBE, a target left without subscribers ACTIVE 0,
// and obj's owner ACTIVE 0 when it had subscribers.
void bus_drop_subscriptions(Bus &bus, Object &obj);

} // namespace ubusd
