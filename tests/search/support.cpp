/*
 * Puts the tests between the code under test and the system and M-Bus calls it makes, and gives
 * them a line and a simulator process to talk to. A caught call enters its __wrap_ function, which
 * may record it, fail it on request or run a hook, and otherwise passes it on to the __real_ one.
 * Tests set switches and hooks first, run the code with recording on and read copies of the record
 * afterwards. This state is global to the process and outlives a single test, so whatever a test
 * sets has to be taken back.
 */
#include "support.h"
#include "link_names.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <sys/mman.h>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <mbus/mbus.h>
#include <platform_fault.h>
#include <sqlite3.h>
#include <zel_logger.h>

#include "support/project_binary.h"

// ---- logger level

void set_log_level(int level)
{
    logger_init(level, LOGGER_OUTPUT_STDERR, "com_test");
}

// ---- call recording

namespace
{

// Guards `calls` and `poll_ends`, which wrapped calls on different threads may extend at the same
// time.
std::mutex record_lock;
std::atomic<bool> recording{false};
std::vector<std::string> calls;
std::vector<std::chrono::steady_clock::time_point> poll_ends;
// Seconds added to each wall clock reading; the system clock itself is not touched.
std::atomic<long> wall_step{0};
// The hooks are plain objects read without a lock, so they may only be changed while no other
// thread is inside a wrapped call.
std::function<void(const char *)> probe_hook;
std::function<int(const char *, char *, int *)> probe_answer;
std::function<void()> disconnect_hook;
std::function<void()> sent_hook;
std::function<void(int)> poll_hook;
// Name of a fault waiting for the next baud rate change; empty means none is waiting.
std::string armed_call;
int armed_after = 0;
// Mutex calls are counted per thread, without locking anything themselves.
thread_local bool fail_next_lock = false;
// Set by a tcsetattr that the C library refused with EINVAL (see __wrap_tcgetattr).
thread_local bool checking_refused_write = false;
// Kept apart from the call record because record() takes a mutex itself, which must not happen
// inside the mutex wrappers.
thread_local int locks_counted = 0;
thread_local int unlocks_counted = 0;
thread_local bool counting_mutex = false;

void record(const std::string &name)
{
    // With recording off the wrappers return here without contending for the lock.
    if (!recording.load())
        return;
    std::lock_guard<std::mutex> guard(record_lock);
    calls.push_back(name);
}

} // namespace

// Only switching on empties the lists, so the calls of a run stay readable after recording has
// been switched off.
void record_calls(bool on)
{
    std::lock_guard<std::mutex> guard(record_lock);
    if (on) {
        calls.clear();
        poll_ends.clear();
    }
    // Set last and under the lock, so no call of the new run can be cleared away with the old
    // ones.
    recording.store(on);
}

std::vector<std::string> recorded_calls()
{
    std::lock_guard<std::mutex> guard(record_lock);
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on recording.
    return calls;
}

std::vector<std::chrono::steady_clock::time_point> recorded_poll_ends()
{
    std::lock_guard<std::mutex> guard(record_lock);
    return poll_ends;
}

// Compares whole entries: "poll" is counted, but "close" matches nothing, since those entries
// carry the descriptor, as in "close:5".
int count_recorded(const std::string &name)
{
    int n = 0;
    for (const std::string &c : recorded_calls())
        n += c == name;
    return n;
}

void set_wall_clock_step(long seconds)
{
    wall_step.store(seconds);
}

// Holds the fault back until the next baud rate change, so calls made before it do not use up
// `after`.
void arm_fault_after_baudrate(const std::string &call, int after)
{
    armed_call = call;
    armed_after = after;
}

void set_probe_hook(std::function<void(const char *)> hook)
{
    probe_hook = std::move(hook);
}

// An answer takes the place of the real probe, whereas the probe hook runs in addition to it.
// Passing nullptr empties either of them.
void set_probe_answer(std::function<int(const char *, char *, int *)> answer)
{
    probe_answer = std::move(answer);
}

void set_disconnect_hook(std::function<void()> hook)
{
    disconnect_hook = std::move(hook);
}

void set_sent_hook(std::function<void()> hook)
{
    sent_hook = std::move(hook);
}

void set_poll_hook(std::function<void(int)> hook)
{
    poll_hook = std::move(hook);
}

// The flag belongs to the calling thread, so the lock that is to fail must be taken on that same
// thread.
void fail_next_mutex_lock()
{
    fail_next_lock = true;
}

void count_mutex_calls(bool on)
{
    counting_mutex = on;
    if (on)
        locks_counted = unlocks_counted = 0;
}

int mutex_locks_counted()
{
    return locks_counted;
}

int mutex_unlocks_counted()
{
    return unlocks_counted;
}

// ---- the seams: every wrapped call asks the fault switches first

extern "C" {
// The linker's --wrap option sends calls of a function to its __wrap_ name and resolves __real_ to
// the original. Only calls in objects linked with that option are caught, not those inside a
// shared C library.
int __real_shm_open(const char *, int, mode_t);
// The symbol of this function can differ from its C name between C libraries. The label takes it
// from the macro, and the __wrap_ declaration must use the same macro or the two would not form a
// pair.
int __real_fstat(int, struct stat *) __asm__("__real_" RARU_LINK_NAME_fstat);
int __real_fchown(int, uid_t, gid_t);
int __real_ftruncate(int, off_t) __asm__("__real_" RARU_LINK_NAME_ftruncate);
void *__real_mmap(void *, size_t, int, int, int, off_t) __asm__("__real_" RARU_LINK_NAME_mmap);
int __real_munmap(void *, size_t);
int __real_close(int);
int __real_tcgetattr(int, struct termios *);
int __real_tcsetattr(int, int, const struct termios *);
int __real_poll(struct pollfd *, nfds_t, int);
int __real_tcdrain(int);
ssize_t __real_read(int, void *, size_t);
int __real_usleep(useconds_t);
int __real_gettimeofday(struct timeval *, void *) __asm__("__real_" RARU_LINK_NAME_gettimeofday);
int __real_clock_gettime(clockid_t,
                         struct timespec *) __asm__("__real_" RARU_LINK_NAME_clock_gettime);
void __real_mbus_register_send_event(mbus_handle *, mbus_event_hook);
void __real_mbus_register_recv_event(mbus_handle *, mbus_event_hook);
void __real_mbus_context_free(mbus_handle *);
int __real_mbus_disconnect(mbus_handle *);
int __real_mbus_serial_set_baudrate(mbus_handle *, long);
int __real_mbus_probe_secondary_address(mbus_handle *, const char *, char *, int *);
int __real_pthread_mutex_lock(pthread_mutex_t *);
int __real_pthread_mutex_unlock(pthread_mutex_t *);

int __wrap_shm_open(const char *, int, mode_t);
int __wrap_fstat(int, struct stat *) __asm__("__wrap_" RARU_LINK_NAME_fstat);
int __wrap_fchown(int, uid_t, gid_t);
int __wrap_ftruncate(int, off_t) __asm__("__wrap_" RARU_LINK_NAME_ftruncate);
void *__wrap_mmap(void *, size_t, int, int, int, off_t) __asm__("__wrap_" RARU_LINK_NAME_mmap);
int __wrap_munmap(void *, size_t);
int __wrap_close(int);
int __wrap_tcgetattr(int, struct termios *);
int __wrap_tcsetattr(int, int, const struct termios *);
int __wrap_poll(struct pollfd *, nfds_t, int);
int __wrap_tcdrain(int);
ssize_t __wrap_read(int, void *, size_t);
int __wrap_usleep(useconds_t);
int __wrap_gettimeofday(struct timeval *, void *) __asm__("__wrap_" RARU_LINK_NAME_gettimeofday);
int __wrap_clock_gettime(clockid_t,
                         struct timespec *) __asm__("__wrap_" RARU_LINK_NAME_clock_gettime);
void __wrap_mbus_register_send_event(mbus_handle *, mbus_event_hook);
void __wrap_mbus_register_recv_event(mbus_handle *, mbus_event_hook);
void __wrap_mbus_context_free(mbus_handle *);
int __wrap_mbus_disconnect(mbus_handle *);
int __wrap_mbus_serial_set_baudrate(mbus_handle *, long);
int __wrap_mbus_probe_secondary_address(mbus_handle *, const char *, char *, int *);
int __wrap_pthread_mutex_lock(pthread_mutex_t *);
int __wrap_pthread_mutex_unlock(pthread_mutex_t *);

int __wrap_shm_open(const char *name, int flags, mode_t mode)
{
    // On a hit the real function is not called, so no shared memory object is created; errno is
    // set because callers read the reason there.
    if (platform_fault_hit("shm_open")) {
        errno = EACCES;
        return -1;
    }
    return __real_shm_open(name, flags, mode);
}

int __wrap_fstat(int fd, struct stat *st)
{
    if (platform_fault_hit("fstat")) {
        errno = EIO;
        return -1;
    }
    return __real_fstat(fd, st);
}

int __wrap_fchown(int fd, uid_t uid, gid_t gid)
{
    // Recorded before the fault is asked, so a refused call is in the record too.
    record("fchown");
    if (platform_fault_hit("fchown")) {
        errno = EPERM;
        return -1;
    }
    return __real_fchown(fd, uid, gid);
}

int __wrap_ftruncate(int fd, off_t size)
{
    if (platform_fault_hit("ftruncate")) {
        errno = EFBIG;
        return -1;
    }
    return __real_ftruncate(fd, size);
}

void *__wrap_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (platform_fault_hit("mmap")) {
        errno = ENOMEM;
        // mmap reports failure with MAP_FAILED, not with a null pointer.
        return MAP_FAILED;
    }
    return __real_mmap(addr, len, prot, flags, fd, off);
}

int __wrap_munmap(void *addr, size_t len)
{
    // No fault is asked for here; the call is only noted and passed on.
    record("munmap");
    return __real_munmap(addr, len);
}

int __wrap_close(int fd)
{
    record("close:" + std::to_string(fd));
    return __real_close(fd);
}

int __wrap_tcgetattr(int fd, struct termios *tio)
{
    // The read that checks a refused write (did the line drop only the parity
    // flag?) is no step's own: glibc's tcsetattr refuses a dropped flag, musl's
    // does not, so not counting it names the same read with either library.
    if (checking_refused_write) {
        // Cleared by the first read, so just one is exempt and the next counts again.
        checking_refused_write = false;
        return __real_tcgetattr(fd, tio);
    }
    if (platform_fault_hit("tcgetattr")) {
        errno = EIO;
        return -1;
    }
    return __real_tcgetattr(fd, tio);
}

int __wrap_tcsetattr(int fd, int when, const struct termios *tio)
{
    if (platform_fault_hit("tcsetattr")) {
        errno = EIO;
        return -1;
    }
    // A separate name lets a test choose between an I/O error and a refused setting.
    if (platform_fault_hit("tcsetattr.einval")) { // refused whole, nothing applied
        errno = EINVAL;
        return -1;
    }
    int rc = __real_tcsetattr(fd, when, tio);
    // Set only when the real call refuses. An injected EINVAL returns above, so the read that
    // follows it is counted and can be made to fail. A successful write clears the flag.
    checking_refused_write = rc != 0 && errno == EINVAL;
    return rc;
}

int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout)
{
    record("poll");
    if (platform_fault_hit("poll")) {
        errno = EINTR;
        return -1;
    }
    int rc = __real_poll(fds, n, timeout);
    if (recording.load()) {
        // The time is taken before the lock, so waiting for it does not shift the value. Injected
        // failures return earlier, so there can be fewer end times than "poll" entries.
        auto end = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(record_lock);
        poll_ends.push_back(end);
    }
    // Gets the result of a real poll only; an injected EINTR does not reach the hook.
    if (poll_hook)
        poll_hook(rc);
    return rc;
}

int __wrap_tcdrain(int fd)
{
    int rc = __real_tcdrain(fd);
    // Runs after the drain, when the output has left the descriptor, so a test can answer at that
    // point.
    if (sent_hook)
        sent_hook();
    return rc;
}

ssize_t __wrap_read(int fd, void *buf, size_t count)
{
    // Returns zero without reading, so bytes that are waiting stay there for the next read.
    if (platform_fault_hit("read.zero"))
        return 0;
    return __real_read(fd, buf, count);
}

int __wrap_usleep(useconds_t us)
{
    record("usleep:" + std::to_string(us));
    return __real_usleep(us);
}

int __wrap_gettimeofday(struct timeval *tv, void *tz)
{
    int rc = __real_gettimeofday(tv, tz);
    if (rc == 0 && tv != nullptr)
        tv->tv_sec += wall_step.load();
    return rc;
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
    int rc = __real_clock_gettime(clock, ts);
    // Only the wall clock jumps. CLOCK_MONOTONIC keeps running evenly, so time measured with it,
    // such as the recorded poll ends, is not affected by the step.
    if (rc == 0 && clock == CLOCK_REALTIME)
        ts->tv_sec += wall_step.load();
    return rc;
}

void __wrap_mbus_register_send_event(mbus_handle *h, mbus_event_hook hook)
{
    record("mbus_register_send_event");
    __real_mbus_register_send_event(h, hook);
}

void __wrap_mbus_register_recv_event(mbus_handle *h, mbus_event_hook hook)
{
    record("mbus_register_recv_event");
    __real_mbus_register_recv_event(h, hook);
}

void __wrap_mbus_context_free(mbus_handle *h)
{
    record("mbus_context_free");
    __real_mbus_context_free(h);
}

int __wrap_mbus_disconnect(mbus_handle *h)
{
    // The entry is made before the real call, so wrapped calls made during the disconnect come
    // later in the record. The hook likewise runs while the link is still connected.
    record("mbus_disconnect");
    if (disconnect_hook)
        disconnect_hook();
    return __real_mbus_disconnect(h);
}

int __wrap_mbus_serial_set_baudrate(mbus_handle *h, long baudrate)
{
    int rc = __real_mbus_serial_set_baudrate(h, baudrate);
    // Armed after the real change, whatever its result, and for one failure. Clearing the name
    // keeps later baud rate changes from arming it again.
    if (!armed_call.empty()) {
        platform_fault_set(armed_call.c_str(), armed_after, 1);
        armed_call.clear();
    }
    return rc;
}

int __wrap_mbus_probe_secondary_address(mbus_handle *h, const char *mask, char *match, int *primary)
{
    // Recorded first, so a probe that fails inside the library or gets a prepared answer is listed
    // as well.
    record(std::string("probe:") + mask);
    if (probe_hook)
        probe_hook(mask);
    if (probe_answer)
        return probe_answer(mask, match, primary);
    return __real_mbus_probe_secondary_address(h, mask, match, primary);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *m)
{
    // Comes before the counting: a refused lock takes nothing and is not counted, so equal lock
    // and unlock counts mean each lock taken was released.
    if (fail_next_lock) {
        fail_next_lock = false;
        return EAGAIN;
    }
    if (counting_mutex)
        locks_counted++;
    return __real_pthread_mutex_lock(m);
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t *m)
{
    if (counting_mutex)
        unlocks_counted++;
    return __real_pthread_mutex_unlock(m);
}
}

// ---- descriptors and mappings

int open_descriptor_count()
{
    // The C library's syslog socket, which the first log line opens, is the
    // library's own: musl keeps it open when nothing listens (the sandbox has
    // no /dev/log), glibc closes it again. Opened here, it counts either way.
    syslog(LOG_DEBUG, "counting open descriptors");
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    // Skips "." and "..". With descriptors 0, 1 and 2 and the one opendir uses, n is 4 and the
    // result 3.
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

bool connection_state_mapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // Each line of the map ends with the name of the mapped file, so the name is found as long as
    // one mapping of the shared memory remains.
    while (std::getline(maps, line))
        if (line.find("mbus_connection_state") != std::string::npos)
            return true;
    return false;
}

// ---- the test's own line

bool open_test_line(TestLine *line)
{
    // Descriptors are stored as soon as they are open and are not closed here on failure;
    // close_test_line does that. O_NOCTTY keeps the line from becoming the controlling terminal,
    // and O_CLOEXEC keeps it out of the simulator started later.
    line->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0)
        return false;
    const char *name = ptsname(line->master);
    if (name == nullptr)
        return false;
    line->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->slave < 0)
        return false;
    struct termios tio;
    if (tcgetattr(line->slave, &tio) != 0)
        return false;
    // Raw mode switches off echo, line editing, signal characters and newline translation, any of
    // which would alter binary frames.
    cfmakeraw(&tio);
    if (tcsetattr(line->slave, TCSANOW, &tio) != 0)
        return false;
    // The master side raw too, so that nothing is echoed back.
    if (tcgetattr(line->master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(line->master, TCSANOW, &tio);
    }
    return true;
}

void close_test_line(TestLine *line)
{
    if (line->slave >= 0)
        close(line->slave);
    if (line->master >= 0)
        close(line->master);
    // Marks both as closed, so a second call cannot close a number that has been given out again
    // since.
    line->slave = line->master = -1;
}

bool write_bytes(int fd, const std::vector<unsigned char> &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // write may take only a part: if 4 of 10 bytes go out, the next round starts at offset 4
        // with 6 left.
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since a loop without progress would not end.
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// ---- the simulator

namespace
{
int scenario_serial = 0;
}

bool start_simulator(Simulator *sim, const std::string &scenario,
                     const std::vector<std::string> &args)
{
    const char *bin = getenv("RARU_BIN_DIR");
    const char *tmp = getenv("TMPDIR");
    if (bin == nullptr || tmp == nullptr)
        return false;
    // Process id and serial number together keep the files of several simulators apart, within one
    // test program and between programs sharing TMPDIR.
    const std::string base = std::string(tmp) + "/sim" + std::to_string(getpid()) + "-" +
                             std::to_string(++scenario_serial);
    const std::string scenario_path = base + ".scenario";
    sim->transcript = base + ".transcript";
    {
        // The block closes the stream, so the scenario is completely written before the simulator
        // opens it.
        std::ofstream out(scenario_path);
        out << scenario;
    }
    // The wait below takes the appearance of this name as the sign of readiness, so one left by an
    // earlier simulator must go first.
    unlink("/dev/mbus");
    std::vector<std::string> argv_s = {std::string(bin) + "/mbus-sim", "-l", "/dev/mbus", "-t",
                                       sim->transcript};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s.push_back(scenario_path);
    argv_s = project_binary::command(argv_s);
    std::vector<char *> argv = project_binary::c_argv(argv_s);
    // The arguments are ready before the fork, because a child of a threaded process should not
    // allocate memory before exec.
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Leaves without running the exit handlers or flushing the buffers copied from the test.
        // The parent sees the end in its wait loop and returns false.
        _exit(127);
    }
    sim->pid = pid;
    // 500 rounds of 10 ms give the simulator about 5 seconds.
    for (int i = 0; i < 500; i++) {
        struct stat st;
        if (stat("/dev/mbus", &st) == 0)
            return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has already collected the process, so its number may be reused and must not
            // be signalled later.
            sim->pid = -1;
            return false;
        }
        usleep(10000);
    }
    stop_simulator(sim);
    return false;
}

void stop_simulator(Simulator *sim)
{
    // The check matters: kill with -1 would signal every process the test may reach, and with 0
    // its own process group.
    if (sim->pid > 0) {
        kill(sim->pid, SIGTERM);
        int status;
        // Waits for the end, so no zombie remains and the transcript no longer grows.
        waitpid(sim->pid, &status, 0);
        sim->pid = -1;
    }
}

std::vector<std::string> transcript_lines(const Simulator &sim)
{
    std::vector<std::string> out;
    std::ifstream in(sim.transcript);
    std::string line;
    while (std::getline(in, line)) {
        // "<ms>.<us> WHAT bytes": drop the time stamp.
        size_t sp = line.find(' ');
        // "5.120 WHAT 10" becomes "WHAT 10"; a line without a space is kept whole.
        out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
}

int count_lines(const std::vector<std::string> &lines, const std::string &line)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l == line;
    return n;
}

// ---- the store

std::vector<FoundRow> found_rows()
{
    // The path is fixed, so a store opened anywhere else would not be read here.
    return read_found_rows("/var/run/raru_verive/mbus_db");
}
