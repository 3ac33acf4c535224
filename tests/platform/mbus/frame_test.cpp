// Frames without a line: packing, parsing byte by byte, invalid frames,
// secondary-address texts and options.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <mbus/mbus.h>

#include "mbus_test_util.h"

namespace
{

// Drives the library's frame functions with bytes in memory, so neither a simulator nor a device
// is needed. The builders start from a cleared record and set the fields of one frame kind; pack
// turns the record into wire bytes, which are compared as hex text and partly fed back to
// mbus_parse. The parser's result reads as 0 for a complete frame, a positive count of bytes still
// needed, or a negative value for an invalid frame. The context test uses a path that does not
// exist to reach the refusals of a closed line.
mbus_frame zero_frame()
{
    mbus_frame f;
    // Type 0 reads as MBUS_FRAME_TYPE_ANY, so a builder has to set the type itself before the
    // frame can be packed.
    std::memset(&f, 0, sizeof(f));
    return f;
}

// Takes the frame by value, so whatever packing writes into the record does not reach the caller's
// copy.
std::vector<uint8_t> pack(mbus_frame f)
{
    uint8_t buf[MBUS_FRAME_MAX_LENGTH];
    int n = mbus_frame_pack(&f, buf, sizeof(buf));
    EXPECT_GT(n, 0);
    // EXPECT_GT does not leave the function. With n = -1 the range would end before it starts, so
    // a failure is turned into an empty vector.
    return std::vector<uint8_t>(buf, buf + std::max(n, 0));
}

mbus_frame short_frame(uint8_t c, uint8_t a)
{
    mbus_frame f = zero_frame();
    f.type = MBUS_FRAME_TYPE_SHORT;
    f.control = c;
    f.address = a;
    return f;
}

// The data is given in wire order: ID 12345678 is passed as 78 56 34 12, lowest byte first. Its
// size is not checked against f.data here, so the caller must keep it within
// MBUS_FRAME_DATA_LENGTH.
mbus_frame select_frame(uint8_t c, std::vector<uint8_t> data)
{
    mbus_frame f = zero_frame();
    f.type = MBUS_FRAME_TYPE_LONG;
    f.control = c;
    f.address = 0xFD;
    f.control_information = 0x52;
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!data.empty())
        std::memcpy(f.data, data.data(), data.size());
    f.data_size = data.size();
    return f;
}

// The checksum is the low byte of the sum from the control byte to the last data byte: 40 + FD =
// 13D gives 3D. In the selections L is 0B, that is control, address and control information plus
// eight data bytes.
TEST(MbusFrame, PacksTheWorkedFrames)
{
    struct Case {
        const char *label;
        mbus_frame frame;
        const char *bytes;
    } cases[] = {
        {"SND_NKE to 0", short_frame(0x40, 0x00), "10 40 00 40 16"},
        {"SND_NKE to 253 deselects", short_frame(0x40, 0xFD), "10 40 FD 3D 16"},
        {"SND_NKE to 254", short_frame(0x40, 0xFE), "10 40 FE 3E 16"},
        {"SND_NKE to 255", short_frame(0x40, 0xFF), "10 40 FF 3F 16"},
        {"REQ_UD2 to 253, FCB 0", short_frame(0x5B, 0xFD), "10 5B FD 58 16"},
        {"REQ_UD2 to 253, FCB 1", short_frame(0x7B, 0xFD), "10 7B FD 78 16"},
        {"select ID 12345678, C=53",
         select_frame(0x53, {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}),
         "68 0B 0B 68 53 FD 52 78 56 34 12 FF FF FF FF B2 16"},
        {"select ID 12345678, C=73",
         select_frame(0x73, {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}),
         "68 0B 0B 68 73 FD 52 78 56 34 12 FF FF FF FF D2 16"},
        {"probe 0FFFFFFFFFFFFFFF, C=73",
         select_frame(0x73, {0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF}),
         "68 0B 0B 68 73 FD 52 FF FF FF 0F FF FF FF FF CA 16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> wire = pack(c.frame);
        EXPECT_EQ(hex(wire), c.bytes);

        // Parses into a fresh record, so a field that the parser fails to fill cannot match by
        // being left over from the packed one.
        mbus_frame back = zero_frame();
        ASSERT_EQ(mbus_parse(&back, wire.data(), wire.size()), 0);
        EXPECT_EQ(back.type, c.frame.type);
        EXPECT_EQ(back.control, c.frame.control);
        EXPECT_EQ(back.address, c.frame.address);
        EXPECT_EQ(back.data_size, c.frame.data_size);
        EXPECT_EQ(0, std::memcmp(back.data, c.frame.data, c.frame.data_size));
    }
}

TEST(MbusFrame, PacksAckAndControlFrames)
{
    mbus_frame ack = zero_frame();
    ack.type = MBUS_FRAME_TYPE_ACK;
    EXPECT_EQ(hex(pack(ack)), "E5");

    // Without user data L is 3, and the checksum is 53 + 01 + 50 = A4.
    mbus_frame control = zero_frame();
    control.type = MBUS_FRAME_TYPE_CONTROL;
    control.control = 0x53;
    control.address = 0x01;
    control.control_information = 0x50; // application reset
    EXPECT_EQ(hex(pack(control)), "68 03 03 68 53 01 50 A4 16");

    mbus_frame bad = zero_frame();
    bad.type = 99;
    uint8_t buf[MBUS_FRAME_MAX_LENGTH];
    EXPECT_EQ(mbus_frame_pack(&bad, buf, sizeof(buf)), -1);
    mbus_frame big = select_frame(0x73, {});
    // Raises the size alone, with no data behind it: the refusal has to come from the count.
    big.data_size = MBUS_FRAME_DATA_LENGTH + 1;
    EXPECT_EQ(mbus_frame_pack(&big, buf, sizeof(buf)), -1) << "more user data than L allows";
    mbus_frame small = short_frame(0x40, 1);
    // A short frame takes five bytes, so a length of 4 is one too few although buf itself is
    // larger.
    EXPECT_EQ(mbus_frame_pack(&small, buf, 4), -1) << "buffer too small";
}

// After each prefix of a valid frame the parser asks for exactly the bytes
// still needed to judge it, never more than the frame itself: a reader that
// reads only that count leaves the next frame in the input.
TEST(MbusFrame, ParseCountsMissingBytesBytePerByte)
{
    struct Case {
        const char *label;
        const char *bytes;
        // Entry n is the answer after n bytes. The start byte decides the first step: 10 leaves
        // four bytes, 68 leaves three more of the header. Once the header is complete, L counts:
        // 0B gives 11 bytes plus checksum and stop byte, hence 13.
        std::vector<int> missing; // after 0, 1, ... n-1 bytes
    } cases[] = {
        {"ack", "E5", {1}},
        {"short", "10 40 05 45 16", {1, 4, 3, 2, 1}},
        {"control", "68 03 03 68 53 01 50 A4 16", {1, 3, 2, 1, 5, 4, 3, 2, 1}},
        {"long (selection)",
         "68 0B 0B 68 73 FD 52 FF FF FF 0F FF FF FF FF CA 16",
         {1, 3, 2, 1, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> wire = unhex(c.bytes);
        // Guards the index below: the list needs one entry for each prefix shorter than the frame.
        ASSERT_EQ(c.missing.size(), wire.size());
        for (size_t n = 0; n < wire.size(); n++) {
            mbus_frame f = zero_frame();
            int m = mbus_parse(&f, wire.data(), n);
            EXPECT_EQ(m, c.missing[n]) << "after " << n << " bytes";
            // A negative m becomes a huge value in the cast, so an error on a valid prefix fails
            // here as well.
            EXPECT_LE(n + size_t(m), wire.size()) << "asks beyond the frame";
        }
        // A complete frame followed by the next one is parsed alone.
        std::vector<uint8_t> two = wire;
        two.insert(two.end(), wire.begin(), wire.end());
        mbus_frame f = zero_frame();
        EXPECT_EQ(mbus_parse(&f, two.data(), two.size()), 0);
    }
}

TEST(MbusFrame, ParseRejectsInvalidFrames)
{
    // Each row breaks one rule. The rows cut off within the header show that a bad length or
    // second start byte is refused at once, not after the rest of the frame: with L of 0 two bytes
    // are enough. In the short frame 40 + 05 gives 45, so 46 is wrong.
    struct Case {
        const char *label;
        const char *bytes;
    } cases[] = {
        {"unknown start byte", "FC"},
        {"garbled ack", "A5"},
        {"short: wrong checksum", "10 40 05 46 16"},
        {"short: wrong stop byte", "10 40 05 45 17"},
        {"long: lengths differ", "68 0B 0C 68"},
        {"long: second start byte wrong", "68 0B 0B 69"},
        {"long: L below 3", "68 02 02 68"},
        {"long: L of 0", "68 00"},
        {"long: wrong checksum", "68 0B 0B 68 73 FD 52 FF FF FF 0F FF FF FF FF CB 16"},
        {"long: wrong stop byte", "68 0B 0B 68 73 FD 52 FF FF FF 0F FF FF FF FF CA 00"},
        {"control: wrong checksum", "68 03 03 68 53 01 50 A5 16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> wire = unhex(c.bytes);
        mbus_frame f = zero_frame();
        EXPECT_LT(mbus_parse(&f, wire.data(), wire.size()), 0);
    }
    mbus_frame f = zero_frame();
    // The null record is what gets refused here; the same empty input with a real record is a
    // normal start, as the next line shows.
    EXPECT_LT(mbus_parse(nullptr, nullptr, 0), 0);
    EXPECT_EQ(mbus_parse(&f, nullptr, 0), 1) << "nothing yet: one byte to start with";
}

TEST(MbusFrame, ParseFillsLongFrameAndTellsTypes)
{
    // The example answer of a water meter at primary 5, ID 12345678, PAD.
    std::vector<uint8_t> wire =
        unhex("68 0F 0F 68 08 05 72 78 56 34 12 24 40 01 07 55 00 00 00 54 16");
    mbus_frame f = zero_frame();
    ASSERT_EQ(mbus_parse(&f, wire.data(), wire.size()), 0);
    EXPECT_EQ(mbus_frame_type(&f), MBUS_FRAME_TYPE_LONG);
    EXPECT_EQ(f.control, 0x08);
    EXPECT_EQ(f.address, 5);
    EXPECT_EQ(f.control_information, 0x72);
    // L is 0F, 15 bytes, less control, address and control information. The four ID bytes fill
    // data[0] to data[3], so data[4] is the first byte after them.
    EXPECT_EQ(f.data_size, 12u);
    EXPECT_EQ(f.data[4], 0x24);

    mbus_frame zero = zero_frame();
    EXPECT_EQ(mbus_frame_type(&zero), MBUS_FRAME_TYPE_ANY) << "a cleared record is no ack";
    EXPECT_EQ(mbus_frame_type(nullptr), MBUS_FRAME_TYPE_ANY);
    uint8_t e5 = 0xE5;
    // f still holds the long frame from above, so this also shows that parsing replaces the old
    // type.
    ASSERT_EQ(mbus_parse(&f, &e5, 1), 0);
    EXPECT_EQ(mbus_frame_type(&f), MBUS_FRAME_TYPE_ACK);
}

// Valid means exactly 16 hex digits in either case. The wildcard F passes because it is itself a
// hex digit, while a star does not.
TEST(MbusFrame, SecondaryAddressTexts)
{
    struct Case {
        const char *label;
        const char *text;
        bool valid;
    } cases[] = {
        {"all wildcards", "FFFFFFFFFFFFFFFF", true},
        {"digits and upper case", "1234567824400107", true},
        {"lower case", "abcdef0123456789", true},
        {"15 characters", "123456782440010", false},
        {"17 characters", "12345678244001071", false},
        {"not hex", "12345678244001G7", false},
        {"empty", "", false},
        {"wildcard star", "1234567*24400107", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mbus_is_secondary_address(c.text) != 0, c.valid);
    }
    EXPECT_EQ(mbus_is_secondary_address(nullptr), 0);
}

TEST(MbusContext, OptionsAndTheirRefusals)
{
    // Creating the context does not open the device, so even this path yields a handle; the
    // missing device shows up in mbus_connect below.
    mbus_handle *h = mbus_context_serial("/nonexistent/mbus");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fd, -1) << "a new context has its line closed";
    EXPECT_EQ(h->recv_event, nullptr);

    // The rows run in order on one handle, and the order matters: timeout 2500 is accepted, then
    // 0, then -5 is refused. The check of recv_timeout_ms after the loop relies on 0 being the
    // last accepted value.
    struct Case {
        const char *label;
        int option;
        long value;
        int result;
    } cases[] = {
        {"data retries 0", MBUS_OPTION_MAX_DATA_RETRY, 0, 0},
        {"search retries 0", MBUS_OPTION_MAX_SEARCH_RETRY, 0, 0},
        {"receive timeout", MBUS_OPTION_RECV_TIMEOUT, 2500, 0},
        {"receive timeout 0", MBUS_OPTION_RECV_TIMEOUT, 0, 0},
        {"device lock", MBUS_OPTION_DEVICE_LOCK, 1, 0},
        {"negative retries", MBUS_OPTION_MAX_DATA_RETRY, -1, -1},
        {"negative timeout", MBUS_OPTION_RECV_TIMEOUT, -5, -1},
        {"option 2 is unknown", 2, 0, -1},
        {"option 42 is unknown", 42, 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The cast lets a row pass numbers such as 42 that the library must refuse as unknown
        // options.
        EXPECT_EQ(mbus_context_set_option(h, mbus_context_option(c.option), c.value), c.result);
        if (c.result < 0) {
            EXPECT_STRNE(mbus_error_str(), "");
        }
    }
    // Only where long is wider than int can a timeout be beyond int.
    if constexpr (sizeof(long) > sizeof(int)) {
        EXPECT_EQ(mbus_context_set_option(h, MBUS_OPTION_RECV_TIMEOUT, LONG_MAX), -1)
            << "timeout beyond int";
        EXPECT_STRNE(mbus_error_str(), "");
    }
    EXPECT_EQ(h->recv_timeout_ms, 0) << "the last accepted timeout stays";
    EXPECT_EQ(mbus_context_set_option(nullptr, MBUS_OPTION_RECV_TIMEOUT, 1), -1);

    EXPECT_EQ(mbus_serial_set_baudrate(h, 2400), -1) << "closed line";
    EXPECT_EQ(mbus_connect(h), -1);
    // mbus_error_str takes no handle, so the text is read right after the failed connect, before
    // another call can replace it.
    EXPECT_NE(std::string(mbus_error_str()).find("/nonexistent/mbus"), std::string::npos);
    EXPECT_EQ(h->fd, -1);
    EXPECT_EQ(mbus_disconnect(h), 0) << "harmless on a closed line";
    EXPECT_EQ(mbus_send_ping_frame(h, 5, 0), -1) << "closed line";
    // Frees the context although it never connected; h must not be used after this.
    mbus_context_free(h);
    mbus_context_free(nullptr);
    EXPECT_EQ(mbus_context_serial(nullptr), nullptr);
}

} // namespace
