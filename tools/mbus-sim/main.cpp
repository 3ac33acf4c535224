// mbus-sim: simulated meters on the far side of a pseudo-terminal. Links the
// pty's slave side at a path (keeping it open), answers the master as the
// scenario's meters would, optionally at line speed, and writes a transcript.
// One thread, one poll loop.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bus.h"

namespace
{

constexpr int64_t stale_partial_us = 200'000; // an unfinished request is dropped after this

// The monotonic clock, so that setting the system time does not shift delays or pacing.
int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// Copying a Line copies the descriptor numbers only, and nothing closes them on destruction:
// line_close has to be called.
struct Line {
    int master = -1;
    int slave = -1; // kept open so the master may open and close at will
    std::string pts;
};

struct Chunk {
    int64_t due_us;
    std::vector<uint8_t> bytes;
    const char *tag = "TX"; // in the transcript when it starts; none: noted already
    size_t sent = 0;
    bool started = false; // noted in the transcript, pacing under way
};

// The state that the loop in run shares with its helpers. Received bytes wait in rx until they
// form a frame; everything to send except noise passes through queue, which is sent strictly in
// order, so a chunk whose time has come still waits for the one in front.
struct Sim {
    SimBus bus;
    std::string link;
    Line line;
    FILE *transcript = nullptr;
    int64_t start_us = 0;
    bool pace = false;
    std::vector<uint8_t> rx;
    int64_t last_rx_us = 0;
    std::deque<Chunk> queue;
    int64_t line_free_us = 0;  // pacing: when the next byte may start
    int64_t reopen_at_us = -1; // after a hang-up: when the new line appears
    uint32_t noise_state = 1;  // the noise bytes' generator
    int64_t noise_at_us = -1;  // when the next noise byte goes out; -1: none yet
};

// Each byte comes with a leading space, which is why note puts no separator between its tag and
// the text: "TX" and " E5".
std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof(buf), " %02X", b[i]);
        s += buf;
    }
    return s;
}

// Times count from the start in milliseconds with three decimals: 1234567 us is written as
// 1234.567. The flush after each line lets a test read the transcript while the simulator runs.
void note(Sim &sim, const char *what, const std::string &text)
{
    if (!sim.transcript)
        return;
    int64_t t = now_us() - sim.start_us;
    std::fprintf(sim.transcript, "%lld.%03lld %s%s\n", (long long)(t / 1000), (long long)(t % 1000),
                 what, text.c_str());
    std::fflush(sim.transcript);
}

// Also takes a line that was only half opened, since unopened descriptors are -1. The reset to -1
// is what the rest of the code checks to see that the line is down.
void line_close(Line &l)
{
    if (l.master >= 0)
        close(l.master);
    if (l.slave >= 0)
        close(l.slave);
    l = Line{};
}

// Builds the line in a local Line and stores it in sim only when all steps worked; each failure
// closes what was opened. The link comes last, so whoever opens the path finds a line that is
// already raw.
bool line_open(Sim &sim, std::string &error)
{
    Line l;
    // Non-blocking, because take_input reads until nothing is left and would otherwise hang the
    // only thread.
    l.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (l.master < 0 || grantpt(l.master) != 0 || unlockpt(l.master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        line_close(l);
        return false;
    }
    l.pts = ptsname(l.master);
    l.slave = open(l.pts.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (l.slave < 0 || tcgetattr(l.slave, &tio) != 0) {
        error = "cannot open " + l.pts + ": " + std::strerror(errno);
        line_close(l);
        return false;
    }
    // Raw until the master sets the line up itself: no echo of our answers.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B2400);
    cfsetospeed(&tio, B2400);
    tcsetattr(l.slave, TCSANOW, &tio);

    struct stat st;
    // lstat looks at the path itself: an existing link is replaced, while a real device or file
    // there is left alone.
    if (lstat(sim.link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = sim.link + " exists and is not a link; not replacing it";
        line_close(l);
        return false;
    }
    std::string tmp = sim.link + ".mbus-sim";
    // A temporary link left by a run that was killed would make symlink fail.
    unlink(tmp.c_str());
    // rename swaps the link in one step, so after a hang-up the path goes from the old line to the
    // new one without being absent in between.
    if (symlink(l.pts.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), sim.link.c_str()) != 0) {
        error = "cannot link " + sim.link + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        line_close(l);
        return false;
    }
    sim.line = l;
    return true;
}

// On a pty the master side reads the settings made on the slave side, so this is the speed the
// client has set. A speed outside the table, or a line that is down, gives the scenario's rate.
int line_baudrate(const Sim &sim)
{
    static const struct {
        speed_t speed;
        int rate;
    } rates[] = {{B300, 300},   {B600, 600},   {B1200, 1200},   {B2400, 2400},
                 {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}};
    termios tio;
    if (sim.line.master >= 0 && tcgetattr(sim.line.master, &tio) == 0)
        for (auto r : rates)
            if (cfgetospeed(&tio) == r.speed)
                return r.rate;
    return sim.bus.scenario.baudrate;
}

// A byte is 11 bits on the line: start, 8 data, parity and stop. At 2400 baud that makes 4583 us,
// rounded down.
int64_t byte_us(const Sim &sim)
{
    return 11'000'000 / line_baudrate(sim);
}

// Closing both ends is what the client sees as a lost device. Unsent answers and partial input go
// with the line. run opens the new one once reopen_at_us has passed, so callers must expect master
// to be -1 and rx to be empty on return.
void hang_up(Sim &sim, int reopen_ms)
{
    note(sim, "HANGUP", "");
    line_close(sim.line);
    sim.queue.clear();
    sim.rx.clear();
    sim.reopen_at_us = now_us() + int64_t(reopen_ms) * 1000;
}

// A long or control frame has 6 bytes around its counted part: four in the header, the checksum
// and the stop byte. A selection with L = 11 is 17 bytes long.
size_t frame_length(const mbus_frame &f)
{
    switch (f.type) {
    case MBUS_FRAME_TYPE_ACK:
        return 1;
    case MBUS_FRAME_TYPE_SHORT:
        return 5;
    default:
        return size_t(f.length1) + 6;
    }
}

// The frame's bytes are still at the front of rx here, for the transcript; take_input removes them
// afterwards.
void handle_request(Sim &sim, const mbus_frame &f, size_t len)
{
    note(sim, "RX", hex(sim.rx.data(), len));
    SimReaction r = bus_react(sim.bus, f);
    for (const auto &n : r.notes)
        note(sim, "#", " " + n);
    if (r.hangup) {
        hang_up(sim, r.reopen_ms);
        return;
    }
    // The bytes reached us at once through the pty; on a real line the
    // answer window opens only after the request's last stop bit.
    int64_t end = now_us() + (sim.pace ? int64_t(len) * byte_us(sim) : 0);
    for (auto &o : r.outputs)
        sim.queue.push_back({end + int64_t(o.delay_ms) * 1000, std::move(o.bytes)});
}

void take_input(Sim &sim)
{
    uint8_t buf[512];
    for (;;) {
        ssize_t n = read(sim.line.master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sim.rx.insert(sim.rx.end(), buf, buf + n);
        sim.last_rx_us = now_us();
        // An echoing converter returns each byte as it goes out, ahead of
        // any answer to it (the queue keeps that order).
        if (sim.bus.scenario.echo) {
            note(sim, "ECHO", hex(buf, size_t(n)));
            sim.queue.push_back({sim.last_rx_us, std::vector<uint8_t>(buf, buf + n), nullptr});
        }
    }
    // One read can bring several frames, or the end of one and the start of the next, so parsing
    // goes on until rx is empty or holds an unfinished frame.
    while (!sim.rx.empty() && sim.line.master >= 0) {
        mbus_frame f;
        std::memset(&f, 0, sizeof(f));
        int m = mbus_parse(&f, sim.rx.data(), sim.rx.size());
        // Positive means that the frame needs more bytes; they stay in rx until the next read, or
        // until run drops them as stale.
        if (m > 0)
            break;
        // No frame can start here. Dropping a single byte and trying again finds a frame that
        // follows noise.
        if (m < 0) {
            note(sim, "RX?", hex(sim.rx.data(), 1));
            sim.rx.erase(sim.rx.begin());
            continue;
        }
        size_t len = frame_length(f);
        handle_request(sim, f, len);
        // After a hang-up rx is already empty, and erasing len bytes from it would run past its
        // end.
        if (sim.line.master >= 0)
            sim.rx.erase(sim.rx.begin(), sim.rx.begin() + long(len));
    }
}

// Writes what is due; returns when the next byte is due (-1: nothing queued).
int64_t emit(Sim &sim)
{
    while (!sim.queue.empty() && sim.line.master >= 0) {
        Chunk &c = sim.queue.front();
        int64_t now = now_us();
        size_t n = c.bytes.size() - c.sent;
        if (!c.started) {
            // When paced, a chunk cannot start before the last byte of the one before it has left
            // the line.
            int64_t start = sim.pace ? std::max(c.due_us, sim.line_free_us) : c.due_us;
            if (start > now)
                return start;
            if (c.tag != nullptr)
                note(sim, c.tag, hex(c.bytes.data(), c.bytes.size()));
            // The byte clock counts from the planned start and not from now, so a late wake-up
            // does not stretch the frame: at 2400 baud its bytes are due 4583, 9166 and 13749 us
            // after the start.
            sim.line_free_us = start;
            c.started = true;
        }
        if (sim.pace) {
            // A byte reaches the master with its stop bit, 11 bit times on.
            int64_t done = sim.line_free_us + byte_us(sim);
            if (done > now)
                return done;
            n = 1;
            sim.line_free_us = done;
        }
        ssize_t w = write(sim.line.master, c.bytes.data() + c.sent, n);
        if (w < 0 && errno == EINTR)
            continue;
        // The rest of this chunk is given up and the next one gets its turn; keeping it would
        // block the queue while the client does not read.
        if (w <= 0) {
            note(sim, "#", std::string(" answer dropped: ") + std::strerror(errno));
            sim.queue.pop_front();
            continue;
        }
        // Unpaced, a write may take only part of the chunk; the loop then goes on from sent.
        c.sent += size_t(w);
        if (c.sent == c.bytes.size())
            sim.queue.pop_front();
    }
    return -1;
}

void usage(FILE *to)
{
    std::fputs("usage: mbus-sim [-l PATH] [-t TRANSCRIPT] [-p] SCENARIO\n"
               "  -l, --link PATH        link the line's slave side here (default /dev/mbus)\n"
               "  -t, --transcript FILE  write every frame seen and sent to FILE\n"
               "  -p, --pace             send at line speed, 11 bits per byte\n"
               "Prints \"ready PATH\" when the line is up; SIGTERM ends it, SIGUSR1 hangs up.\n",
               to);
}

// Sends the noise byte that is due, if the noise has begun; returns when the
// next one is due (-1: no noise yet). A byte the full line cannot take is lost.
int64_t emit_noise(Sim &sim, int64_t now)
{
    // Noise bypasses the queue, so it can fall between the bytes of a paced answer. The first byte
    // goes out one interval after the loop first finds the request count reached.
    const SimNoise &noise = sim.bus.scenario.noise;
    if (noise.interval_ms <= 0 || sim.bus.requests < noise.from_request)
        return -1;
    const int64_t interval_us = int64_t(noise.interval_ms) * 1000;
    if (sim.noise_at_us < 0)
        sim.noise_at_us = now + interval_us;
    if (now >= sim.noise_at_us) {
        uint8_t b = bus_noise_byte(sim.noise_state);
        if (sim.line.master >= 0 && write(sim.line.master, &b, 1) == 1)
            note(sim, "NOISE", hex(&b, 1));
        // Counting from the planned time keeps the rhythm. With an interval of 10 ms and a byte
        // due at 100, sending it at 103 makes the next one due at 110; sending it at 125 makes it
        // 135.
        sim.noise_at_us += interval_us;
        if (sim.noise_at_us <= now) // after a stall: no burst to catch up
            sim.noise_at_us = now + interval_us;
    }
    return sim.noise_at_us;
}

// Each round sends what is due, handles the timers, then sleeps in poll until the earliest next
// time, a signal or input. Returns 0 when a signal ends the run and 1 when poll fails or the line
// cannot be opened again.
int run(Sim &sim, int sigfd)
{
    for (;;) {
        int64_t next = emit(sim);
        int64_t now = now_us();
        int64_t noise_next = emit_noise(sim, now);
        if (sim.reopen_at_us >= 0 && now >= sim.reopen_at_us) {
            std::string error;
            if (!line_open(sim, error)) {
                std::fprintf(stderr, "mbus-sim: %s\n", error.c_str());
                return 1;
            }
            sim.reopen_at_us = -1;
            note(sim, "REOPEN", " " + sim.line.pts);
        }
        // Without this the start of a broken request would stay in rx and be taken as the head of
        // the next one.
        if (!sim.rx.empty() && now - sim.last_rx_us >= stale_partial_us) {
            note(sim, "RX?", hex(sim.rx.data(), sim.rx.size()));
            sim.rx.clear();
        }
        int64_t wake = next;
        // A negative time means that nothing is planned; if all of them are negative, poll waits
        // without limit.
        auto sooner = [&](int64_t t) {
            if (t >= 0 && (wake < 0 || t < wake))
                wake = t;
        };
        sooner(sim.reopen_at_us);
        sooner(noise_next);
        if (!sim.rx.empty())
            sooner(sim.last_rx_us + stale_partial_us);
        // Rounded up to whole milliseconds: with 300 us left, rounding down would give 0 and the
        // loop would spin until the time came.
        int timeout = wake < 0 ? -1 : int(std::max<int64_t>(0, (wake - now + 999) / 1000));

        pollfd fds[2] = {{sigfd, POLLIN, 0}, {sim.line.master, POLLIN, 0}};
        // While the line is down only the signals are polled, so the simulator can still be ended
        // then.
        int rc = poll(fds, sim.line.master >= 0 ? 2 : 1, timeout);
        if (rc < 0 && errno != EINTR) {
            std::perror("mbus-sim: poll");
            return 1;
        }
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo si;
            if (read(sigfd, &si, sizeof(si)) == ssize_t(sizeof(si))) {
                // SIGUSR1 with the line already down changes nothing; the reopening under way
                // keeps its time.
                if (si.ssi_signo == SIGUSR1 && sim.line.master >= 0)
                    hang_up(sim, 0);
                else if (si.ssi_signo != SIGUSR1)
                    return 0;
            }
        }
        // master is checked again because the signal just handled may have closed the line that
        // fds[1] reports on.
        if (rc > 0 && sim.line.master >= 0 && (fds[1].revents & POLLIN))
            take_input(sim);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Sim sim;
    sim.link = "/dev/mbus";
    const char *transcript = nullptr;
    bool pace = false;
    static const option longopts[] = {{"link", required_argument, nullptr, 'l'},
                                      {"transcript", required_argument, nullptr, 't'},
                                      {"pace", no_argument, nullptr, 'p'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "l:t:ph", longopts, nullptr)) != -1;) {
        switch (c) {
        case 'l':
            sim.link = optarg;
            break;
        case 't':
            transcript = optarg;
            break;
        case 'p':
            pace = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (optind + 1 != argc) {
        usage(stderr);
        return 2;
    }
    std::ifstream in(argv[optind]);
    if (!in) {
        std::fprintf(stderr, "mbus-sim: cannot read %s: %s\n", argv[optind], std::strerror(errno));
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!scenario_parse(text.str(), sim.bus.scenario, error)) {
        std::fprintf(stderr, "mbus-sim: %s: %s\n", argv[optind], error.c_str());
        return 1;
    }
    // Either the option or the scenario turns pacing on; neither can turn it off for the other.
    sim.pace = pace || sim.bus.scenario.pace;
    sim.noise_state = sim.bus.scenario.noise.seed;
    if (transcript && !(sim.transcript = std::fopen(transcript, "w"))) {
        std::fprintf(stderr, "mbus-sim: cannot write %s: %s\n", transcript, std::strerror(errno));
        return 1;
    }

    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&sigs, s);
    // Blocked signals wait for signalfd. Unblocked, their default action would end the process at
    // once and leave the link behind.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("mbus-sim: signalfd");
        return 1;
    }

    sim.start_us = now_us();
    if (!line_open(sim, error)) {
        std::fprintf(stderr, "mbus-sim: %s\n", error.c_str());
        return 1;
    }
    // Printed only once the link exists, so a test that waits for this line can open the path at
    // once. The flush matters when stdout is a pipe, which is buffered.
    std::printf("ready %s\n", sim.link.c_str());
    std::fflush(stdout);

    int rc = run(sim, sigfd);

    // Leave nothing behind: remove our link if it still points at our line.
    char target[256];
    // readlink writes no NUL, so one byte is kept free for it.
    ssize_t n = readlink(sim.link.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        target[n] = '\0';
        // Another simulator may have taken over the path meanwhile; its link points at a different
        // pty and stays.
        if (sim.line.pts.empty() || sim.line.pts == target)
            unlink(sim.link.c_str());
    }
    // Must come after the comparison above, since closing the line clears pts.
    line_close(sim.line);
    if (sim.transcript)
        std::fclose(sim.transcript);
    close(sigfd);
    return rc;
}
