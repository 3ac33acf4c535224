// The frame trace: one line of " %02X" groups per frame, at most 341 bytes.
#include <vector>

#include <gtest/gtest.h>

#include "communication/communication.h"
#include "support.h"

namespace
{

// Builds the expected byte part of a trace line from at most `count` bytes, stopping early when
// the vector is shorter. Each group starts with its blank, so the result goes straight after the
// colon: {0x10, 0x40} gives " 10 40".
std::string groups(const std::vector<unsigned char> &bytes, size_t count)
{
    std::string s;
    // One group needs exactly four chars: the blank, two hex digits and the terminating NUL.
    char g[4];
    for (size_t i = 0; i < count && i < bytes.size(); i++) {
        snprintf(g, sizeof g, " %02X", bytes[i]);
        s += g;
    }
    return s;
}

} // namespace

TEST(Trace, LinesByLength)
{
    std::vector<unsigned char> many(400);
    // The values wrap at 256, and since 7 is odd they repeat only after 256 bytes, so a shifted or
    // skipped byte shows up in the comparison.
    for (size_t i = 0; i < many.size(); i++)
        many[i] = static_cast<unsigned char>(i * 7);
    const std::vector<unsigned char> wake = {0x10, 0x40, 0xFD, 0x3D, 0x16};
    const std::vector<unsigned char> high = {0x80, 0xFF, 0xE5, 0x7F};
    const std::vector<unsigned char> exact(341, 0xAB);
    // At three characters a byte, 341 bytes take 1023 characters; a 342nd group would need 1026.
    const std::vector<unsigned char> one_more(342, 0xCD);

    struct Case {
        const char *label;
        const char *tag;
        const unsigned char *bytes;
        size_t length;
        // Every line the call logs, in order; an empty list means that no line may appear, which
        // differs from a line with the label alone.
        std::vector<std::string> expected;
    } cases[] = {
        {"five bytes", "SEND", wake.data(), wake.size(), {"<0>SEND: 10 40 FD 3D 16"}},
        {"zero bytes: the label and colon alone", "RECV", wake.data(), 0, {"<0>RECV:"}},
        {"no bytes: nothing logged", "RECV", nullptr, 5, {}},
        {"bytes of 128 and above without sign extension",
         "RECV",
         high.data(),
         high.size(),
         {"<0>RECV: 80 FF E5 7F"}},
        {"400 bytes show the first 341",
         "RECV",
         many.data(),
         many.size(),
         {"<0>RECV:" + groups(many, 341)}},
        {"341 bytes fill the line",
         "SEND",
         exact.data(),
         exact.size(),
         {"<0>SEND:" + groups(exact, 341)}},
        {"the 342nd byte is left out whole",
         "SEND",
         one_more.data(),
         one_more.size(),
         {"<0>SEND:" + groups(one_more, 341)}},
    };
    set_log_level(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Constructed anew for each case, so the comparison covers this case's lines only.
        LogCapture log;
        com_dump_frame(c.tag, c.bytes, c.length);
        EXPECT_EQ(log.lines(), c.expected);
    }
    std::string full = "<0>RECV:" + groups(many, 341);
    // "<0>" is 3 characters, "RECV:" is 5 and 341 groups of 3 make 1023, 1031 in all.
    EXPECT_EQ(full.size(), 3u + 5u + 1023u);
}

TEST(Trace, HooksCarryTheirLabel)
{
    set_log_level(0);
    // Where char is signed this byte is negative, so the trace must print E5 and not a
    // sign-extended FFFFFFE5.
    const char frame[] = {static_cast<char>(0xE5)};
    LogCapture log;
    com_trace_send(1, frame, 1);
    com_trace_recv(7, frame, 1);
    // A null frame adds no line, hence only two expected lines for three calls.
    com_trace_recv(1, nullptr, 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"<0>SEND: E5", "<0>RECV: E5"}));
}

TEST(Trace, NothingAboveDebugLevel)
{
    set_log_level(1);
    const char frame[] = {0x10, 0x40, 0x00, 0x40, 0x16};
    LogCapture log;
    com_trace_send(1, frame, sizeof frame);
    EXPECT_TRUE(log.lines().empty());
}

// The control-flag rules, checked where they are computed: a pty keeps no
// parity flag, so the line itself cannot show them.
TEST(LineFlags, ParityAndStopBits)
{
    // Holds none of PARENB, PARODD and CSTOPB, so each case adds the flags it starts from, and the
    // exact comparison also shows that CS8, CREAD and CLOCAL survive.
    const tcflag_t base = CS8 | CREAD | CLOCAL;
    struct Case {
        const char *label;
        tcflag_t before;
        int parity;
        tcflag_t expected;
    } parity_cases[] = {
        {"n clears PARENB", base | PARENB, 'n', base},
        {"n leaves an odd flag set", base | PARENB | PARODD, 'n', base | PARODD},
        {"o sets both", base, 'o', base | PARENB | PARODD},
        {"e sets PARENB, clears PARODD", base | PARODD, 'e', base | PARENB},
        {"e on even stays even", base | PARENB, 'e', base | PARENB},
        {"upper case E changes nothing", base | PARODD, 'E', base | PARODD},
        {"unknown letter changes nothing", base | PARENB | PARODD, 'x', base | PARENB | PARODD},
        {"zero changes nothing", base, 0, base},
    };
    for (const Case &c : parity_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(com_parity_cflag(c.before, c.parity), c.expected);
    }
    struct StopCase {
        const char *label;
        tcflag_t before;
        int stopbits;
        tcflag_t expected;
    } stop_cases[] = {
        {"1 clears CSTOPB", base | CSTOPB, 1, base},
        {"2 sets CSTOPB", base, 2, base | CSTOPB},
        {"0 changes nothing", base | CSTOPB, 0, base | CSTOPB},
        {"3 changes nothing", base, 3, base},
        {"-1 changes nothing", base | CSTOPB, -1, base | CSTOPB},
    };
    // The ignored values start from both states, 0 and -1 with CSTOPB set and 3 with it clear, so
    // forcing either state would fail a case.
    for (const StopCase &c : stop_cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(com_stopbits_cflag(c.before, c.stopbits), c.expected);
    }
}
