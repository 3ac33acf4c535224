// Fuzzes mbus_parse on every prefix of the input and the library's own
// receiver fed the input as a byte stream through a pipe.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <mbus/mbus.h>

namespace
{

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void fuzz_parse(const uint8_t *data, size_t size)
{
    size_t limit = size < 300 ? size : 300;
    for (size_t n = 0; n <= limit; n++) {
        mbus_frame f;
        std::memset(&f, 0, sizeof(f));
        int m = mbus_parse(&f, data, n);
        if (m > 0) {
            // Never more than the longest frame needs.
            check(n + size_t(m) <= MBUS_FRAME_MAX_LENGTH);
        } else if (m == 0) {
            // A complete frame packs back to exactly the bytes it came from.
            uint8_t buf[MBUS_FRAME_MAX_LENGTH];
            int len = mbus_frame_pack(&f, buf, sizeof(buf));
            check(len > 0 && size_t(len) <= n);
            check(std::memcmp(buf, data, size_t(len)) == 0);
            break;
        } else {
            break;
        }
    }
}

void fuzz_receiver(const uint8_t *data, size_t size)
{
    if (size > 4096) // stays inside the pipe's buffer
        return;
    int fds[2];
    if (pipe(fds) != 0)
        return;
    if (size && write(fds[1], data, size) != ssize_t(size)) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    mbus_handle *h = mbus_context_serial("fuzz");
    h->fd = fds[0];
    h->recv_timeout_ms = 0;
    for (int calls = 0;; calls++) {
        check(calls <= int(size) + 1); // every call takes a byte or ends
        mbus_frame f;
        std::memset(&f, 0, sizeof(f));
        int rc = mbus_serial_recv_frame(h, &f);
        check(rc == 0 || rc == -1 || rc == -2 || rc == -3);
        if (rc == 0)
            check(f.type >= MBUS_FRAME_TYPE_ACK && f.type <= MBUS_FRAME_TYPE_LONG);
        if (rc == -1 || rc == -3)
            break;
    }
    mbus_context_free(h); // closes the read end
    close(fds[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_parse(data, size);
    fuzz_receiver(data, size);
    return 0;
}
