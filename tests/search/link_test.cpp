// Link setup and teardown: the shared connection state, the trace hooks, the
// options, and each failure step with the parts that teardown releases.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <platform_fault.h>

#include "communication/communication.h"
#include "support.h"

namespace
{

// On Linux shm_open("/mbus_connection_state") creates this file, so the tests can stat and read
// the object by path, apart from the link under test.
constexpr const char *state_path = "/dev/shm/mbus_connection_state";

// Creates the shared object with `bytes` and group `gid`, as another process would.
void make_state(const unsigned char (&bytes)[16], gid_t gid)
{
    // O_CREAT without O_TRUNC would leave an existing object's length and contents, so the caller
    // unlinks the name first.
    int fd = shm_open("/mbus_connection_state", O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, 16), 16);
    // A uid of -1 leaves the owner as it is; only the group changes. Giving away a group the
    // process is not in needs privilege, hence the sandbox.
    ASSERT_EQ(fchown(fd, static_cast<uid_t>(-1), gid), 0);
    close(fd);
}

std::vector<unsigned char> state_bytes()
{
    // The 0xEE filler stays when the object cannot be opened, so a missing object cannot pass for
    // one of 16 zero bytes.
    std::vector<unsigned char> b(16, 0xEE);
    int fd = open(state_path, O_RDONLY);
    if (fd >= 0) {
        b.resize(static_cast<size_t>(read(fd, b.data(), 64)));
        close(fd);
    }
    return b;
}

// Each test starts without the shared object, without injected faults and at log level 3, so
// com_init takes its first-setup path unless the test creates the object itself.
class Link : public testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        shm_unlink("/mbus_connection_state");
        platform_fault_clear();
        set_log_level(3);
    }
    void TearDown() override
    {
        // Recording and faults end before com_deinit, because a test that left early on a failed
        // ASSERT may still have them on, and a fault could then hit the cleanup itself.
        record_calls(false);
        platform_fault_clear();
        com_deinit(&link_);
        set_log_level(3);
    }
    MbusLink link_{};
};

// What teardown did, reduced to the releases that matter.
std::vector<std::string> releases(int state_fd)
{
    // The calls keep their recorded order, so comparing the result also checks the sequence of
    // releases. The descriptor number is part of the match: closes of other descriptors are
    // ignored, while for a state_fd of -1 a recorded "close:-1" would appear and fail the
    // comparison.
    std::vector<std::string> out;
    for (const std::string &c : recorded_calls())
        if (c == "mbus_context_free" || c == "munmap" || c == "usleep:2000" ||
            c == "close:" + std::to_string(state_fd))
            out.push_back(c);
    return out;
}

} // namespace

TEST_F(Link, FirstSetupCreatesTheSharedState)
{
    // This mask would cut a requested mode of 0660 down to 0640. The 0660 expected below therefore
    // shows that com_init clears the mask before it creates the object.
    umask(022);
    LogCapture log;
    ASSERT_EQ(com_init(&link_, 9600, 2, 'o', 1500), 0);
    EXPECT_TRUE(log.lines().empty());

    struct stat st;
    ASSERT_EQ(stat(state_path, &st), 0);
    // 07777 strips the file type bits from st_mode and keeps the permissions, with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, 594u);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(state_bytes(), std::vector<unsigned char>(16, 0));
    // umask can only be read by setting it: the call returns the mask com_init left, 0, and puts
    // 022 back in force.
    EXPECT_EQ(umask(022), 0u) << "the file-creation mask stays 0";

    EXPECT_NE(link_.handle, nullptr);
    EXPECT_EQ(link_.handle->fd, -1) << "the line counts as closed";
    EXPECT_EQ(link_.handle->recv_timeout_ms, 1500);
    EXPECT_EQ(link_.baudrate, 9600);
    EXPECT_EQ(link_.stopbits, 2);
    EXPECT_EQ(link_.parity, 'o');
    EXPECT_GE(link_.state_fd, 0);
    ASSERT_NE(link_.state, nullptr);
    // A new object is all zero bytes, so initialized reads 0 until something writes the record.
    EXPECT_EQ(link_.state->initialized, 0);
}

TEST_F(Link, ExistingStateKeepsItsContents)
{
    // The record is in host order: built from the struct, not from byte literals.
    ConnectionState existing{};
    existing.initialized = 1;
    existing.baudrate = 2400;
    existing.stopbits = 1;
    existing.parity = 'e';
    // 16 bytes is the size that the first setup gives the object, so the image fills it exactly.
    unsigned char bytes[16];
    memcpy(bytes, &existing, sizeof(bytes));
    struct Case {
        const char *label;
        gid_t gid_before;
        // With fchown_fails set, com_init can return 0 only if it compares the group first and
        // skips the call; a call would fail and end the setup.
        bool fchown_fails;
        bool fchown_called;
    } cases[] = {
        {"another group is given 594", 0, false, true},
        {"group 594 is left alone, so a process without the right still succeeds", 594, true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        shm_unlink("/mbus_connection_state");
        make_state(bytes, c.gid_before);
        // Armed only after make_state, which needs a working fchown of its own to set the starting
        // group.
        if (c.fchown_fails)
            platform_fault_set("fchown", 0, -1);
        // Recording also starts after make_state, or its fchown would be counted as one made by
        // com_init.
        record_calls(true);
        MbusLink link{};
        EXPECT_EQ(com_init(&link, 2400, 1, 'e', 0), 0);
        record_calls(false);
        platform_fault_clear();
        EXPECT_EQ(count_recorded("fchown"), c.fchown_called ? 1 : 0);
        struct stat st;
        ASSERT_EQ(stat(state_path, &st), 0);
        EXPECT_EQ(st.st_gid, 594u);
        EXPECT_EQ(state_bytes(), std::vector<unsigned char>(bytes, bytes + 16));
        ASSERT_NE(link.state, nullptr);
        // The mapping shows the record another process left; setup must not reset it, even though
        // this link was given settings of its own.
        EXPECT_EQ(link.state->initialized, 1);
        EXPECT_EQ(link.state->baudrate, 2400);
        EXPECT_EQ(link.handle->recv_timeout_ms, 0) << "a timeout of 0 passes unchanged";
        com_deinit(&link);
    }
}

// Every level needs the send hook (the receiver knows the echo by it); the
// trace's receive hook comes only at debug level.
TEST_F(Link, TraceHooksOnlyAtDebugLevel)
{
    struct Case {
        const char *label;
        int level;
        std::vector<std::string> registrations;
        bool recv_hook;
    } cases[] = {
        {"level 0: send hook first, then receive hook",
         0,
         {"mbus_register_send_event", "mbus_register_recv_event"},
         true},
        {"level -1 counts as debug",
         -1,
         {"mbus_register_send_event", "mbus_register_recv_event"},
         true},
        {"level 1: the send hook only, no trace", 1, {"mbus_register_send_event"}, false},
        {"level 4: the send hook only, no trace", 4, {"mbus_register_send_event"}, false},
    };
    // The level is set before com_init because the choice of hooks is made there. Levels 0 and -1
    // get the trace and 1 does not, so the limit lies between 0 and 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        set_log_level(c.level);
        record_calls(true);
        MbusLink link{};
        ASSERT_EQ(com_init(&link, 2400, 1, 'e', 2000), 0);
        record_calls(false);
        std::vector<std::string> regs;
        // rfind with position 0 matches only at the start of the string, so this keeps the
        // registrations, in order, and drops the other recorded calls.
        for (const std::string &call : recorded_calls())
            if (call.rfind("mbus_register_", 0) == 0)
                regs.push_back(call);
        EXPECT_EQ(regs, c.registrations);
        EXPECT_EQ(link.handle->recv_event == com_trace_recv, c.recv_hook);
        // A later change of level does not start a trace on this link.
        set_log_level(0);
        EXPECT_EQ(link.handle->recv_event == com_trace_recv, c.recv_hook);
        com_deinit(&link);
    }
}

TEST_F(Link, EachFailureLogsOnceAndTeardownReleasesWhatExists)
{
    const std::string no_right = strerror(EPERM);
    struct Case {
        const char *label;
        const char *call;
        // How many calls succeed before the one that fails. Setup makes four
        // mbus_context_set_option calls, for lock, search retries, data retries and timeout, so 3
        // lets three pass and fails the timeout.
        int after;
        std::vector<std::string> lines;
        // What the link still holds after the failure. com_init does not release it; that is left
        // to com_deinit. The descriptor exists from the step after shm_open on.
        bool context, descriptor;
    } cases[] = {
        {"no context",
         "mbus_context_serial",
         0,
         {"<4>mbus_context_serial('/dev/mbus') returned NULL"},
         false,
         false},
        {"device lock refused",
         "mbus_context_set_option",
         0,
         {"<4>Failed to enable flock for mbus"},
         true,
         false},
        {"search retries refused",
         "mbus_context_set_option",
         1,
         {"<4>Failed to set search retry count to 0"},
         true,
         false},
        {"data retries refused",
         "mbus_context_set_option",
         2,
         {"<4>Failed to set retry count to 0"},
         true,
         false},
        {"timeout refused",
         "mbus_context_set_option",
         3,
         {"<4>Failed to set timeout to 2000"},
         true,
         false},
        {"shared object not opened",
         "shm_open",
         0,
         {std::string("<4>Failed to open shared memory file | ") + strerror(EACCES), ""},
         true,
         false},
        {"status not read",
         "fstat",
         0,
         {std::string("<4>Failed to fstat shared memory file | ") + strerror(EIO), ""},
         true,
         true},
        {"group not changed",
         "fchown",
         0,
         {"<4>Unable to change owner of file '/mbus_connection_state': " + no_right},
         true,
         true},
        {"size not set", "ftruncate", 0, {"<4>Failed to truncate shared memory file"}, true, true},
        {"not mapped", "mmap", 0, {"<4>Failed to map shared memory"}, true, true},
    };
    // At debug level no line is held back, so the exact comparison would also catch an unexpected
    // extra one.
    set_log_level(0);
    const int descriptors = open_descriptor_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // An object left by an earlier row could already have group 594. com_init would then skip
        // fchown, and the fault of that row would never fire.
        shm_unlink("/mbus_connection_state");
        MbusLink link{};
        platform_fault_set(c.call, c.after, 1);
        {
            LogCapture log;
            EXPECT_EQ(com_init(&link, 9600, 2, 'n', 2000), -1);
            // Cleared before com_deinit, so that teardown runs against working calls.
            platform_fault_clear();
            EXPECT_EQ(log.lines(), c.lines);
        }
        EXPECT_EQ(link.handle != nullptr, c.context);
        EXPECT_EQ(link.state_fd >= 0, c.descriptor);
        EXPECT_EQ(link.state, nullptr);
        EXPECT_EQ(link.baudrate, 0) << "settings are stored only on success";
        EXPECT_EQ(link.parity, 0);

        // com_deinit sets state_fd to -1, so the number is saved for matching the close.
        const int fd = link.state_fd;
        // Only what exists is released: a failed shm_open gives the pause and the free, a failed
        // mmap adds the close. munmap is never expected, since state is null in every row.
        std::vector<std::string> expected;
        if (c.context)
            expected = {"usleep:2000", "mbus_context_free"};
        if (c.descriptor)
            expected.push_back("close:" + std::to_string(fd));
        record_calls(true);
        com_deinit(&link);
        record_calls(false);
        EXPECT_EQ(releases(fd), expected);
        EXPECT_EQ(link.handle, nullptr);
        EXPECT_EQ(link.state_fd, -1);
        EXPECT_EQ(open_descriptor_count(), descriptors);
        EXPECT_FALSE(connection_state_mapped());
    }
}

TEST_F(Link, TeardownOfReadyEmptyAndReleasedLinks)
{
    // A value-initialised link must count as empty; the fixture relies on this when a test never
    // sets up link_.
    MbusLink untouched{};
    record_calls(true);
    com_deinit(&untouched);
    record_calls(false);
    EXPECT_TRUE(recorded_calls().empty()) << "no library call, no pause, no unmap, no close";

    const int descriptors = open_descriptor_count();
    MbusLink link{};
    ASSERT_EQ(com_init(&link, 2400, 1, 'e', 2000), 0);
    EXPECT_TRUE(connection_state_mapped());
    const int fd = link.state_fd;
    record_calls(true);
    com_deinit(&link);
    record_calls(false);
    // The full order for a ready link: pause, free the context, unmap the state, close its
    // descriptor.
    EXPECT_EQ(releases(fd), (std::vector<std::string>{"usleep:2000", "mbus_context_free", "munmap",
                                                      "close:" + std::to_string(fd)}));
    EXPECT_FALSE(connection_state_mapped());
    EXPECT_EQ(open_descriptor_count(), descriptors);

    record_calls(true);
    // This works because the first teardown resets the fields. Without that, the descriptor number
    // could be closed again after something else had reused it.
    com_deinit(&link);
    record_calls(false);
    EXPECT_TRUE(recorded_calls().empty()) << "a second teardown does nothing";
}
