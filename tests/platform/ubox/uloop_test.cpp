// The event loop: one pass per uloop_run_timeout(N >= 0), at most one fd
// callback per pass, uloop_cancelled cleared on entry, signals taken over
// only at their default disposition, timers, children, intervals.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
#include <platform_fault.h>
}

namespace
{

using Clock = std::chrono::steady_clock;

// uloop_init looks at the current dispositions, so a handler left by one test would change what
// the next one sees. SIGPIPE has to be reset here too, because uloop_done leaves it ignored.
void reset_signals()
{
    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGUSR1})
        signal(sig, SIG_DFL);
}

// A null new action makes sigaction a pure query, so asking changes nothing.
sighandler_t disposition(int sig)
{
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

// A pipe whose read end is watched; `calls` counts callbacks.
struct Watched {
    uloop_fd ufd = {};
    // -1 means there is no write end for the destructor to close.
    int wr = -1;
    int calls = 0;
    unsigned int last_events = 0;
    // Copy of the registered flag taken inside the callback, since its value after the pass cannot
    // tell when the loop removed the fd.
    bool registered_in_cb = false;

    // Opens the pipe and sets the callback but does not register it; each test calls uloop_fd_add
    // with the flags it wants.
    Watched()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        ufd.fd = p[0];
        wr = p[1];
        ufd.cb = [](uloop_fd *u, unsigned int events) {
            // The Watched is found from the address of its ufd member, so the object must stay in
            // place while it is registered.
            Watched *w = container_of(u, Watched, ufd);
            w->calls++;
            w->last_events = events;
            w->registered_in_cb = u->registered;
            char buf[16];
            // Draining keeps old bytes from waking a later pass. The loop ends when a read fails
            // on the empty pipe, which needs the O_NONBLOCK that uloop_fd_add sets; on a blocking
            // fd the second read would hang while the write end is open.
            while (read(u->fd, buf, sizeof(buf)) > 0) {
            }
        };
    }
    // Unregisters before closing, so the loop does not keep a descriptor number that the system
    // may hand out again. Locals of a test body are destroyed before TearDown, so this runs ahead
    // of the fixture's uloop_done.
    ~Watched()
    {
        uloop_fd_delete(&ufd);
        close(ufd.fd);
        if (wr >= 0)
            close(wr);
    }
    void poke() { ASSERT_EQ(write(wr, "x", 1), 1); }
};

class Uloop : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        reset_signals();
        platform_fault_clear();
        ASSERT_EQ(uloop_init(), 0);
    }
    void TearDown() override
    {
        // The order matters: uloop_done puts back the handlers it replaced, then the reset covers
        // what it leaves, such as the ignored SIGPIPE.
        uloop_done();
        reset_signals();
    }
};

TEST_F(Uloop, OnePassRunsAtMostOneFdCallback)
{
    Watched w[3];
    for (auto &x : w) {
        ASSERT_EQ(uloop_fd_add(&x.ufd, ULOOP_READ), 0);
        x.poke();
    }
    // The sum is compared, not single counters, because the test does not depend on which ready fd
    // is served first.
    auto total = [&] { return w[0].calls + w[1].calls + w[2].calls; };
    for (int pass = 1; pass <= 3; pass++) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(uloop_run_timeout(100), 0);
        EXPECT_EQ(total(), pass);
    }
    for (auto &x : w)
        EXPECT_EQ(x.calls, 1);
    EXPECT_EQ(w[0].last_events, (unsigned)ULOOP_READ);
    // nothing left: a zero pass returns without a callback
    EXPECT_EQ(uloop_run_timeout(0), 0);
    EXPECT_EQ(total(), 3);
}

TEST_F(Uloop, DeletingAnFdDropsItsFetchedEvent)
{
    // Static because a lambda used as a C callback cannot capture locals.
    static Watched *other;
    Watched a, b;
    auto cb = [](uloop_fd *u, unsigned int) {
        Watched *w = container_of(u, Watched, ufd);
        w->calls++;
        uloop_fd_delete(&(w == other ? w : other)->ufd);
        uloop_fd_delete(u);
    };
    a.ufd.cb = cb;
    b.ufd.cb = cb;
    other = &b;
    ASSERT_EQ(uloop_fd_add(&a.ufd, ULOOP_READ), 0);
    ASSERT_EQ(uloop_fd_add(&b.ufd, ULOOP_READ), 0);
    // Both fds are made ready before the first pass, so one wait can fetch both events.
    a.poke();
    b.poke();
    uloop_run_timeout(0);
    uloop_run_timeout(0);
    uloop_run_timeout(0);
    EXPECT_EQ(a.calls + b.calls, 1);
}

TEST_F(Uloop, CancelledIsClearedOnEntry)
{
    Watched w;
    ASSERT_EQ(uloop_fd_add(&w.ufd, ULOOP_READ), 0);
    w.poke();
    uloop_cancelled = true;
    EXPECT_EQ(uloop_run_timeout(100), 0);
    EXPECT_EQ(w.calls, 1) << "a flag set before the call does not stop the pass";
    EXPECT_FALSE(uloop_cancelled);

    // a flag set before uloop_run does not end it either; uloop_end inside does
    static int fired;
    // Statics outlive the test body, so the count is reset for repeated runs in one process.
    fired = 0;
    uloop_timeout t = {};
    t.cb = [](uloop_timeout *) {
        fired++;
        EXPECT_TRUE(uloop_cancelling() == false);
        uloop_end();
        EXPECT_TRUE(uloop_cancelling());
    };
    uloop_timeout_set(&t, 1);
    uloop_cancelled = true;
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(uloop_cancelling());
}

TEST_F(Uloop, TimerDueDuringTheWaitRunsAtTheNextPass)
{
    static int fired;
    fired = 0;
    uloop_timeout t = {};
    t.cb = [](uloop_timeout *) { fired++; };
    ASSERT_EQ(uloop_timeout_set(&t, 20), 0);
    auto start = Clock::now();
    EXPECT_EQ(uloop_run_timeout(5000), 0);
    auto waited = Clock::now() - start;
    EXPECT_EQ(fired, 0) << "the pass returns at the timer without running it";
    EXPECT_TRUE(t.pending);
    // Half of the 5000 ms limit: ample slack over the 20 ms timer on a slow machine, yet still
    // proof that the wait was cut short.
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the wait ended at the timer";
    EXPECT_EQ(uloop_run_timeout(0), 0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(t.pending);
}

TEST_F(Uloop, TimeoutsRunEarliestFirstAndCanBeCancelled)
{
    static std::vector<int> order;
    order.clear();
    struct Tagged {
        uloop_timeout t = {};
        int tag = 0;
    } a, b, c;
    auto cb = [](uloop_timeout *t) { order.push_back(container_of(t, Tagged, t)->tag); };
    // Armed out of order on purpose: by due time the tags would run 2, 3, 1, and with c cancelled
    // 2, 1 remains. The first element spells out std::tuple so that the other braces take its
    // type.
    for (auto [x, tag, ms] : {std::tuple{&a, 1, 30}, {&b, 2, 10}, {&c, 3, 20}}) {
        x->t.cb = cb;
        x->tag = tag;
        ASSERT_EQ(uloop_timeout_set(&x->t, ms), 0);
    }
    EXPECT_EQ(uloop_timeout_add(&a.t), -1) << "already pending";
    // Counted down from 10 ms; on a loaded machine it may be due already
    // (and then negative), but it stays pending until a pass runs it.
    EXPECT_LE(uloop_timeout_remaining64(&b.t), 10);
    EXPECT_TRUE(b.t.pending);
    EXPECT_EQ(uloop_timeout_cancel(&c.t), 0);
    EXPECT_EQ(uloop_timeout_cancel(&c.t), -1);
    EXPECT_EQ(uloop_timeout_remaining64(&c.t), -1);
    // Sleeps past both the 10 ms and the 30 ms timer, so a single zero pass has to run the two of
    // them; the limit of one callback per pass is for fds, not timers.
    usleep(40 * 1000);
    uloop_run_timeout(0);
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(uloop_get_next_timeout(), -1);

    // re-arming moves a pending timeout
    ASSERT_EQ(uloop_timeout_set(&a.t, 100000), 0);
    ASSERT_EQ(uloop_timeout_set(&a.t, 50), 0);
    // Had the first deadline survived, this would be near 100000.
    EXPECT_LE(uloop_get_next_timeout(), 50);
    uloop_timeout_cancel(&a.t);
}

TEST_F(Uloop, BlockingFlagLeavesTheModeAlone)
{
    Watched plain, blocking;
    ASSERT_EQ(uloop_fd_add(&plain.ufd, ULOOP_READ), 0);
    ASSERT_EQ(uloop_fd_add(&blocking.ufd, ULOOP_READ | ULOOP_BLOCKING), 0);
    EXPECT_TRUE(fcntl(plain.ufd.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(fcntl(blocking.ufd.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(blocking.ufd.flags, ULOOP_READ | ULOOP_BLOCKING);
    EXPECT_TRUE(blocking.ufd.registered);

    // flags without READ or WRITE delete
    ASSERT_EQ(uloop_fd_add(&blocking.ufd, ULOOP_BLOCKING), 0);
    EXPECT_FALSE(blocking.ufd.registered);
    EXPECT_EQ(blocking.ufd.flags, 0);
    // Deleting an fd that is already gone succeeds, which the Watched destructor relies on.
    EXPECT_EQ(uloop_fd_delete(&blocking.ufd), 0);
}

TEST_F(Uloop, HangupUnregistersBeforeTheCallbackUnlessErrorCb)
{
    struct Case {
        const char *label;
        unsigned int flags;
        bool registered_in_cb;
    } const cases[] = {
        {"default: removed", ULOOP_READ, false},
        {"ULOOP_ERROR_CB: kept", ULOOP_READ | ULOOP_ERROR_CB, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A socket pair, since closing its peer reports both the end of input and a hangup,
        // matching the eof and error flags checked below.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Watched w;
        // Swaps the constructor's pipe for the socket but keeps its callback; wr becomes -1 so the
        // destructor does not close that number again.
        close(w.ufd.fd);
        close(w.wr);
        w.wr = -1;
        w.ufd.fd = sv[0];
        ASSERT_EQ(uloop_fd_add(&w.ufd, c.flags), 0);
        close(sv[1]);
        uloop_run_timeout(100);
        EXPECT_EQ(w.calls, 1);
        EXPECT_EQ(w.registered_in_cb, c.registered_in_cb);
        EXPECT_TRUE(w.ufd.eof);
        EXPECT_TRUE(w.ufd.error);
    }
}

TEST_F(Uloop, TermAndIntCancelTheLoopWithTheirNumber)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        static int which;
        // The static is initialised once, so it must be assigned on each round.
        which = sig;
        uloop_timeout t = {};
        // Raised from a timer so that the signal arrives while the loop runs; the flag left by the
        // first round is cleared when the second uloop_run starts.
        t.cb = [](uloop_timeout *) { raise(which); };
        uloop_timeout_set(&t, 1);
        EXPECT_EQ(uloop_run(), sig);
        EXPECT_TRUE(uloop_cancelled);
    }
    struct sigaction sa;
    sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0) << "blocking calls must see EINTR";
}

TEST_F(Uloop, SignalsAreTakenOnlyAtDefaultDisposition)
{
    // SetUp has already taken the signals over, so the loop is shut down first and started again
    // once the dispositions under test are in place.
    uloop_done();
    static int custom_calls;
    custom_calls = 0;
    signal(SIGTERM, [](int) { custom_calls++; });
    signal(SIGINT, SIG_IGN);
    ASSERT_EQ(uloop_init(), 0);
    EXPECT_EQ(disposition(SIGINT), SIG_IGN);
    EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);

    uloop_timeout t = {}, end = {};
    t.cb = [](uloop_timeout *) { raise(SIGTERM); };
    end.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&t, 1);
    // SIGTERM does not end this run, so a second timer has to.
    uloop_timeout_set(&end, 30);
    EXPECT_EQ(uloop_run(), 0) << "a custom SIGTERM handler keeps SIGTERM from cancelling";
    EXPECT_EQ(custom_calls, 1);
}

TEST_F(Uloop, DoneRestoresSignalsButSigpipeStaysIgnored)
{
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
    EXPECT_NE(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
    uloop_done();
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGCHLD), SIG_DFL);
    EXPECT_EQ(disposition(SIGPIPE), SIG_IGN);
    // a second init after done works again, a second init in a row changes nothing
    ASSERT_EQ(uloop_init(), 0);
    ASSERT_EQ(uloop_init(), 0);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
}

TEST_F(Uloop, SigchldIsLeftAloneWhenNotHandled)
{
    EXPECT_NE(disposition(SIGCHLD), SIG_DFL);
    uloop_done();
    uloop_handle_sigchld = false;
    ASSERT_EQ(uloop_init(), 0);
    // The switch is global and read by uloop_init, so it is turned back on for later tests.
    uloop_handle_sigchld = true;
    EXPECT_EQ(disposition(SIGCHLD), SIG_DFL);
    EXPECT_NE(disposition(SIGTERM), SIG_DFL);
}

TEST_F(Uloop, DoneForgetsFdsButLeavesTheirFlag)
{
    Watched w;
    uloop_timeout t = {};
    ASSERT_EQ(uloop_fd_add(&w.ufd, ULOOP_READ), 0);
    ASSERT_EQ(uloop_timeout_set(&t, 1000), 0);
    uloop_done();
    EXPECT_TRUE(w.ufd.registered);
    EXPECT_FALSE(t.pending);
    ASSERT_EQ(uloop_init(), 0);
    // Cleared by hand because the flag belongs to the finished loop; otherwise the destructor
    // would try to remove the fd from the new one, which does not know it.
    w.ufd.registered = false;
}

TEST_F(Uloop, InitFaultFailsAndLeavesNothingBehind)
{
    uloop_done();
    platform_fault_set("uloop_init", 0, 1);
    EXPECT_EQ(uloop_init(), -1);
    platform_fault_clear();
    // A failed init must not leave its handlers installed.
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    ASSERT_EQ(uloop_init(), 0);

    Watched w;
    platform_fault_set("uloop_fd_add", 0, 1);
    EXPECT_EQ(uloop_fd_add(&w.ufd, ULOOP_READ), -1);
    EXPECT_FALSE(w.ufd.registered);
    platform_fault_clear();
}

TEST_F(Uloop, ChildExitRunsItsCallback)
{
    static int status;
    // -1 does not count as a normal exit: its low seven bits are all set, so WIFEXITED is false
    // and the test fails if the callback did not run.
    status = -1;
    uloop_process p = {};
    p.cb = [](uloop_process *, int ret) {
        status = ret;
        uloop_end();
    };
    p.pid = fork();
    ASSERT_GE(p.pid, 0);
    if (p.pid == 0)
        _exit(3);
    ASSERT_EQ(uloop_process_add(&p), 0);
    EXPECT_EQ(uloop_process_add(&p), -1);
    // Ends the loop after five seconds, so a lost child exit fails the test instead of hanging it.
    uloop_timeout guard = {};
    guard.cb = [](uloop_timeout *) { uloop_end(); };
    uloop_timeout_set(&guard, 5000);
    uloop_run();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(p.pending);
    uloop_timeout_cancel(&guard);
}

TEST_F(Uloop, IntervalAndUserSignal)
{
    static uloop_interval iv;
    iv = {};
    iv.cb = [](uloop_interval *t) {
        // Compared with >= because a late loop can see several expirations at once and skip the
        // exact value 2.
        if (t->expirations >= 2)
            uloop_end();
    };
    ASSERT_EQ(uloop_interval_set(&iv, 5), 0);
    EXPECT_GE(uloop_interval_remaining(&iv), 0);
    uloop_run();
    EXPECT_GE(iv.expirations, 2u);
    EXPECT_EQ(uloop_interval_cancel(&iv), 0);
    EXPECT_EQ(uloop_interval_cancel(&iv), -1);
    EXPECT_EQ(uloop_interval_remaining(&iv), -1);

    static int got;
    got = 0;
    uloop_signal s = {};
    s.signo = SIGUSR1;
    s.cb = [](uloop_signal *) {
        got++;
        uloop_end();
    };
    ASSERT_EQ(uloop_signal_add(&s), 0);
    // Raised before the loop starts: unlike a preset uloop_cancelled, a pending signal is not
    // dropped on entry.
    raise(SIGUSR1);
    uloop_run();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(uloop_signal_delete(&s), 0);
    EXPECT_EQ(disposition(SIGUSR1), SIG_DFL);
}

TEST_F(Uloop, FdSetCallbackSeesAddAndDelete)
{
    static std::vector<unsigned int> seen;
    seen.clear();
    uloop_fd_set_cb = [](uloop_fd *, unsigned int events) { seen.push_back(events); };
    Watched w;
    uloop_fd_add(&w.ufd, ULOOP_READ);
    uloop_fd_add(&w.ufd, ULOOP_READ | ULOOP_WRITE);
    uloop_fd_delete(&w.ufd);
    uloop_fd_set_cb = nullptr;
    // Adding a registered fd again reports its new mask, and deleting reports 0.
    EXPECT_EQ(seen, (std::vector<unsigned int>{ULOOP_READ, ULOOP_READ | ULOOP_WRITE, 0}));
}

} // namespace
