// The subscription of mbus-scan to raru_verive.scan.
#include "follow.h"

#include "contract/bus_names.h"

#include <cstring>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

namespace
{

// container_of steps back from the embedded ubus object to its subscriber. The cast from there to
// ScanFollow holds only while `sub` is the first member, which follow_open asserts at compile
// time.
ScanFollow *follow_of(struct ubus_object *obj)
{
    struct ubus_subscriber *sub = container_of(obj, struct ubus_subscriber, obj);
    return reinterpret_cast<ScanFollow *>(sub);
}

// Sets the flag before ending the loop, so that after follow_wait the caller can tell something
// heard from a timeout that merely ran out.
void wake(ScanFollow &f)
{
    f.woken = true;
    uloop_end();
}

int on_notify(struct ubus_context *, struct ubus_object *obj, struct ubus_request_data *,
              const char *type, struct blob_attr *msg)
{
    ScanFollow &f = *follow_of(obj);
    const std::string_view kind = type ? type : "";
    if (kind == bus_notify_start) {
        // A new scan: what was heard of an earlier one no longer counts.
        json_object_put(f.start.value);
        f.start.value = client_blob_json(msg);
        json_object_put(f.end.value);
        f.end.value = nullptr;
        f.progressed = false;
    } else if (kind == bus_notify_progress && f.start.value) {
        // Progress counts only once a start was heard. A message without scan_progress leaves
        // `percent` as it was but still wakes the waiter.
        JsonRef heard(client_blob_json(msg));
        json_object *percent = nullptr;
        if (heard.value && json_object_object_get_ex(heard.value, "scan_progress", &percent)) {
            f.percent = json_object_get_double(percent);
            f.progressed = true;
        }
    } else if (kind == bus_notify_end && f.start.value) {
        // A second end record replaces the first, whose reference is dropped here so that it does
        // not leak.
        json_object_put(f.end.value);
        f.end.value = client_blob_json(msg);
    } else {
        return 0; // the finds are read from the database at the end
    }
    wake(f);
    return 0;
}

void on_gone(struct ubus_context *, struct ubus_subscriber *sub, uint32_t)
{
    ScanFollow &f = *reinterpret_cast<ScanFollow *>(sub);
    f.gone = true;
    wake(f);
}

void on_signal(struct uloop_fd *u, unsigned int)
{
    ScanFollow &f = *container_of(u, ScanFollow, signals);
    struct signalfd_siginfo info;
    // A signalfd hands over whole records, so a short or failed read carries no signal and leaves
    // the waiter asleep.
    if (read(u->fd, &info, sizeof info) == ssize_t(sizeof info)) {
        f.signo = int(info.ssi_signo);
        wake(f);
    }
}

} // namespace

bool follow_open(ScanClient &c, ScanFollow &f, int signal_fd)
{
    static_assert(offsetof(ScanFollow, sub) == 0, "the callbacks find the record through sub");
    if (!c.announces)
        return false;
    uloop_init();
    ubus_add_uloop(&c.ctx);
    f.sub.cb = on_notify;
    f.sub.remove_cb = on_gone;
    if (ubus_register_subscriber(&c.ctx, &f.sub) != UBUS_STATUS_OK)
        return false;
    if (ubus_subscribe(&c.ctx, &f.sub, c.object_id) != UBUS_STATUS_OK) {
        // Takes the registration back, so that the connection keeps no pointer to a record the
        // caller may drop after false.
        ubus_unregister_subscriber(&c.ctx, &f.sub);
        return false;
    }
    f.signals.fd = signal_fd;
    f.signals.cb = on_signal;
    uloop_fd_add(&f.signals, ULOOP_READ);
    f.subscribed = true;
    return true;
}

void follow_wait(ScanFollow &f, int ms)
{
    // Only these two are cleared for each wait; `gone` and the scan's records stay until a
    // callback changes them.
    f.woken = false;
    f.signo = 0;
    // libubox takes a negative timeout as waiting without limit, so a deadline already past is
    // turned into 0.
    uloop_run_timeout(ms < 0 ? 0 : ms);
}

void follow_close(ScanClient &c, ScanFollow &f)
{
    if (!f.subscribed)
        return;
    // Only ends the watching: the descriptor stays open and remains the caller's to close.
    uloop_fd_delete(&f.signals);
    ubus_unregister_subscriber(&c.ctx, &f.sub);
    f.subscribed = false;
}
