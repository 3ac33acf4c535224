// The process entry of the real zido_dava binary: command-line errors and
// usage, accepted options, start-up failures and the inactivity stop.
// Runs inside the sandbox, with its own ubusd where the service must start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace
{

using namespace harness;
using namespace std::chrono_literals;

std::string usage()
{
    return "\nUsage: " + bin("zido_dava") +
           " [options]\n"
           "Options:\n"
           "   -d <debug level>  0 (debug) -> 7 (emergency) [default: 3]\n"
           "   -t <seconds>      Inactivity timeout, after how long of not receiving\n"
           "                     ubus requests that the program should stop [default: 15]\n";
}

// What the C library's own getopt prints for `args` under the service's
// option string (the texts differ between C libraries: glibc quotes the
// letter, musl does not).
std::string getopt_text(const std::vector<std::string> &args)
{
    std::vector<std::string> words = {bin("zido_dava")};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        optind = 1;
        opterr = 1;
#ifdef __GLIBC__
        const char *options = "+d:t:";
#else
        const char *options = "d:t:";
#endif
        while (getopt(static_cast<int>(words.size()), argv.data(), options) != -1) {
        }
        _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// glibc's and musl's texts for the same error: the service may be built
// against another C library than the test (a musl build run by these tests).
std::vector<std::string> other_getopt_texts(const std::string &glibc, const std::string &musl)
{
    const std::string tail = "\nERROR: Unknown argument\n";
    return {bin("zido_dava") + ": " + glibc + tail, bin("zido_dava") + ": " + musl + tail};
}

std::vector<std::string> service_argv(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {bin("zido_dava")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(CommandLine, ErrorsPrintTheTextAndTheFixedUsage)
{
    ASSERT_NE(getopt_text({"-x"}).find('x'), std::string::npos) << "getopt printed no text";
    struct Row {
        const char *label;
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> or_err = {}; // also accepted
    } rows[] = {
        {"level 12", {"-d", "12"}, "ERROR: debug level out of bounds, expected bounds 0 to 11\n"},
        {"level -1 (unsigned test)",
         {"-d", "-1"},
         "ERROR: debug level out of bounds, expected bounds 0 to 11\n"},
        {"level past 32 bits", {"-d", "4294967296"}, "ERROR: Invalid -d argument value\n"},
        {"level past long", {"-d", "99999999999999999999"}, "ERROR: Invalid -d argument value\n"},
        {"timeout 0", {"-t", "0"}, "ERROR: inactivity timeout must be positive, can't be zero\n"},
        {"timeout -5", {"-t", "-5"}, "ERROR: inactivity timeout must be positive, can't be zero\n"},
        {"timeout past 32 bits", {"-t", "4294967296"}, "ERROR: Invalid -t argument value\n"},
        {"timeout below 32 bits", {"-t", "-2147483649"}, "ERROR: Invalid -t argument value\n"},
        {"unknown option",
         {"-x"},
         getopt_text({"-x"}) + "ERROR: Unknown argument\n",
         other_getopt_texts("invalid option -- 'x'", "unrecognized option: x")},
        {"missing argument",
         {"-t"},
         getopt_text({"-t"}) + "ERROR: Unknown argument\n",
         other_getopt_texts("option requires an argument -- 't'",
                            "option requires an argument: t")},
        {"the first error decides",
         {"-d", "12", "-t", "0"},
         "ERROR: debug level out of bounds, expected bounds 0 to 11\n"},
        {"good options do not rescue a later error",
         {"-d", "2", "-t", "5", "-d", "-1"},
         "ERROR: debug level out of bounds, expected bounds 0 to 11\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Output r = run(service_argv(row.args));
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> accepted = row.or_err;
        accepted.push_back(row.err);
        EXPECT_THAT(r.err, testing::AnyOfArray(accepted));
        EXPECT_EQ(r.out, usage());
    }
}

// Options that start the service: it runs until idle and exits 0. The level
// shows in which of the two level-1 milestones reach the log.
TEST(CommandLine, AcceptedOptionsRunTheService)
{
    Proc ubusd = start_ubusd();
    ASSERT_GT(ubusd.pid, 0);
    const std::string milestones = "<1>Started successfully\n<1>Program is inactive, stopping...\n";
    struct Row {
        const char *label;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"level 11 is accepted", {"-d", "11", "-t", "1"}, ""},
        {"5x reads as 5", {"-d", "5x", "-t", "1"}, ""},
        {"1x reads as 1: the milestones show", {"-d", "1x", "-t", "1"}, milestones},
        {"level 1", {"-d", "1", "-t", "1"}, milestones},
        {"the last occurrence wins", {"-d", "9", "-t", "1", "-d", "1"}, milestones},
        {"1x reads as 1 for the timeout", {"-d", "1", "-t", "1x"}, milestones},
        {"operands are ignored", {"-d", "1", "-t", "1", "extra"}, milestones},
        {"parsing ends at the first operand", {"-d", "1", "-t", "1", "stop", "-x"}, milestones},
        {"level 0 shows no more without requests", {"-d", "0", "-t", "1"}, milestones},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        Output r = run(service_argv(row.args));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
    stop(ubusd, SIGTERM);
}

TEST(CommandLine, StartWithoutBusFails)
{
    Output r = run(service_argv({"-d", "0", "-t", "1"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "<4>Failed to connect to ubus\n<4>Failed to initialise scanner\n");
    EXPECT_EQ(r.out, "");
}

TEST(CommandLine, SecondInstanceCannotRegisterTheObject)
{
    Proc ubusd = start_ubusd();
    ASSERT_GT(ubusd.pid, 0);
    Proc first = spawn(service_argv({"-d", "1", "-t", "30"}));
    ASSERT_TRUE(wait_for_text(first.err_path, "Started successfully", 10s));

    Output second = run(service_argv({"-d", "0", "-t", "1"}));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "<4>Failed to add UBUS object\n<4>Failed to initialize ubus object\n"
                          "<4>Failed to initialise scanner\n");

    EXPECT_EQ(stop(first, SIGTERM), 0);
    stop(ubusd, SIGTERM);
}

// Whole monotonic seconds: the idle time lies between timeout - 1 and timeout
// seconds; only the lower bound is a rule, the upper one just bounds the wait.
TEST(InactivityStop, ExitsAfterTheTimeoutWithoutRequests)
{
    Proc ubusd = start_ubusd();
    ASSERT_GT(ubusd.pid, 0);
    for (int timeout : {1, 2}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        Proc service = spawn(service_argv({"-d", "1", "-t", std::to_string(timeout)}));
        ASSERT_TRUE(wait_for_text(service.err_path, "Started successfully", 10s));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_exit(service, 20s), 0);
        auto idle = std::chrono::steady_clock::now() - started;
        // Measured from the moment the start-up line was seen, a little after
        // the first activity mark: allow for that delay.
        EXPECT_GE(idle, std::chrono::seconds(timeout - 1) - 200ms);
        EXPECT_EQ(read_file(service.err_path),
                  "<1>Started successfully\n<1>Program is inactive, stopping...\n");
    }
    stop(ubusd, SIGTERM);
}

TEST(InactivityStop, SignalsEndTheLoopWithStatusZero)
{
    Proc ubusd = start_ubusd();
    ASSERT_GT(ubusd.pid, 0);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Proc service = spawn(service_argv({"-d", "1", "-t", "60"}));
        ASSERT_TRUE(wait_for_text(service.err_path, "Started successfully", 10s));
        EXPECT_EQ(stop(service, sig), 0);
        EXPECT_EQ(read_file(service.err_path), "<1>Started successfully\n");
    }
    stop(ubusd, SIGTERM);
}

} // namespace
