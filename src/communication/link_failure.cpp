// The causes of a link that could not be set up or opened, in words.
#include "communication/link_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

// Errors that show the device itself went away or stopped working.
bool is_line_gone(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV || err == EHOSTDOWN;
}

// " (text)", or nothing when the library gave no text.
void with_detail(char *out, size_t size, const char *detail)
{
    if (detail != nullptr && detail[0] != '\0')
        snprintf(out, size, " (%s)", detail);
    else
        out[0] = '\0';
}

} // namespace

void com_note_failure(MbusLink *link, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(link->failure, sizeof link->failure, format, ap);
    va_end(ap);
}

void com_note_connect_failure(MbusLink *link, int err)
{
    char detail[sizeof link->failure];
    with_detail(detail, sizeof detail, mbus_error_str());
    // The path is checked on its own as well: a library other than ours
    // need not leave errno as the failing call set it.
    const bool absent = access(com_device_path, F_OK) != 0 && errno == ENOENT;
    if (absent || err == ENOENT || err == ENOTDIR || is_line_gone(err)) {
        if (link->line_opened)
            com_note_failure(link, "the M-Bus line at %s was lost during the scan%s",
                             com_device_path, detail);
        else if (absent || err == ENOENT || err == ENOTDIR)
            com_note_failure(link, "no M-Bus line at %s%s", com_device_path, detail);
        else
            com_note_failure(link, "the M-Bus line at %s does not work%s", com_device_path, detail);
    } else if (err == EWOULDBLOCK || err == EAGAIN) {
        com_note_failure(link, "the M-Bus line at %s is locked by another process%s",
                         com_device_path, detail);
    } else if (err == EACCES || err == EPERM) {
        com_note_failure(link, "no permission to open the M-Bus line at %s%s", com_device_path,
                         detail);
    } else if (err == EBUSY) {
        com_note_failure(link, "the M-Bus line at %s is busy%s", com_device_path, detail);
    } else {
        com_note_failure(link, "the M-Bus line at %s did not open%s", com_device_path, detail);
    }
}

void com_note_line_failure(MbusLink *link, int err, const char *what)
{
    if (is_line_gone(err))
        com_note_failure(link, "the M-Bus line at %s was lost during the scan (%s)",
                         com_device_path, strerror(err));
    else
        com_note_failure(link, "the M-Bus line at %s refused %s (%s)", com_device_path, what,
                         strerror(err));
}
