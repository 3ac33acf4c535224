// Numbers of the ubus socket protocol that the daemon's handlers share:
// message types, attribute ids and status codes (as in ubusmsg.h).
#pragma once

#include <cstdint>

namespace ubusd {

enum : uint8_t {
	MSG_HELLO,
	MSG_STATUS,
	MSG_DATA,
	MSG_PING,
	MSG_LOOKUP,
	MSG_INVOKE,
	MSG_ADD_OBJECT,
	MSG_REMOVE_OBJECT,
	MSG_SUBSCRIBE,
	MSG_UNSUBSCRIBE,
	MSG_NOTIFY,
	MSG_MONITOR,
};
enum : int {
	ATTR_STATUS = 1,
	ATTR_OBJPATH,
	ATTR_OBJID,
	ATTR_METHOD,
	ATTR_OBJTYPE,
	ATTR_SIGNATURE,
	ATTR_DATA,
	ATTR_TARGET,
	ATTR_ACTIVE,
	ATTR_NO_REPLY,
	ATTR_SUBSCRIBERS,
	ATTR_USER,
	ATTR_GROUP,
};
enum : uint32_t {
	ST_OK = 0,
	ST_INVALID_COMMAND = 1,
	ST_INVALID_ARGUMENT = 2,
	ST_NOT_FOUND = 4,
	ST_PERMISSION_DENIED = 6,
	ST_NOT_SUPPORTED = 8,
};
// A handler's result when the request gets no STATUS from the daemon (a
// call answered by the object's owner, a notification sent without reply).
constexpr uint32_t kNoReply = 0xffffffffu;

} // namespace ubusd
