// The simulator's scenario format and its meters' behaviour, without a line.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "scenario.h"

namespace
{

// Gives upper-case byte pairs with one space between them and none at the ends, so {0x68, 0x0B}
// becomes "68 0B" and an empty vector "". The expected telegrams in the tests are written in
// exactly this form, so a change of case or spacing here breaks them.
std::string hex(const std::vector<uint8_t> &v)
{
    std::string s;
    // Room for the longest piece: a space, two digits and the closing zero.
    char buf[4];
    for (size_t i = 0; i < v.size(); i++) {
        std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", v[i]);
        s += buf;
    }
    return s;
}

TEST(SimScenario, ReadsMetersSettingsAndFaults)
{
    // The first meter gets its secondary address in one piece; the second gets it from id, man,
    // version and medium, which must join into the same 16-digit form.
    const char *text = "# a small bus\n"
                       "overlap garble   # AND of the answers\n"
                       "collision-byte A5\n"
                       "pace on\n"
                       "baudrate 9600\n"
                       "meter primary=5 secondary=1234567824400107 delay=20\n"
                       "meter primary=0 id=85246798 man=KAM version=35 medium=04 match=field "
                       "read=no c=18 ci=7A\n"
                       "fault drop answer=3 count=2\n"
                       "fault noise request=7 bytes=FEFD\n"
                       "fault hangup reopen=50\n";
    Scenario s;
    std::string error;
    ASSERT_TRUE(scenario_parse(text, s, error)) << error;
    EXPECT_EQ(s.overlap, SimOverlap::Garble);
    EXPECT_EQ(s.collision_byte, 0xA5);
    EXPECT_TRUE(s.pace);
    EXPECT_EQ(s.baudrate, 9600);
    ASSERT_EQ(s.meters.size(), 2u);
    EXPECT_EQ(scenario_secondary(s.meters[0]), "1234567824400107");
    EXPECT_EQ(s.meters[0].delay_ms, 20);
    EXPECT_FALSE(s.meters[0].field_match);
    // The three letters pack into five bits each, with A as 1: K=11, A=1, M=13 give 11*1024 + 1*32
    // + 13 = 11309 = 0x2C2D, sent low byte first. Version 35 and medium 04 follow.
    EXPECT_EQ(scenario_secondary(s.meters[1]), "852467982D2C3504")
        << "KAM goes on the wire as 2D 2C";
    EXPECT_TRUE(s.meters[1].field_match);
    EXPECT_FALSE(s.meters[1].answers_read);
    // The values of c= and ci= are read as hexadecimal: "18" must give 0x18, not 18.
    EXPECT_EQ(s.meters[1].rsp_control, 0x18);
    EXPECT_EQ(s.meters[1].rsp_ci, 0x7A);
    ASSERT_EQ(s.faults.size(), 3u);
    EXPECT_EQ(s.faults[0].kind, SimFaultKind::Drop);
    EXPECT_EQ(s.faults[0].on, SimTrigger::Answer);
    EXPECT_EQ(s.faults[0].at, 3);
    EXPECT_EQ(s.faults[0].count, 2);
    EXPECT_EQ(s.faults[1].on, SimTrigger::Request);
    EXPECT_EQ(s.faults[1].bytes, (std::vector<uint8_t>{0xFE, 0xFD}));
    EXPECT_EQ(s.faults[2].at, 1) << "without a trigger: the first answer";
    EXPECT_EQ(s.faults[2].reopen_ms, 50);
    EXPECT_FALSE(s.echo) << "a quiet, non-echoing line by default";
    EXPECT_EQ(s.noise.interval_ms, 0);
}

// A case names only some of the settings, but the loop checks all four fields. That pins the
// defaults: interval 0 without a noise line, seed 1 and from_request 0.
TEST(SimScenario, ReadsEchoAndNoise)
{
    struct Case {
        const char *label;
        const char *text;
        bool echo;
        int interval_ms;
        uint32_t seed;
        int from_request;
    } cases[] = {
        {"echo on", "echo on\n", true, 0, 1, 0},
        {"echo off", "echo off\n", false, 0, 1, 0},
        {"noise with its interval only: seed 1, from the start", "noise interval=170\n", false, 170,
         1, 0},
        {"noise with seed and first request", "noise interval=5 seed=42 request=7\necho yes\n",
         true, 5, 42, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Scenario s;
        std::string error;
        ASSERT_TRUE(scenario_parse(c.text, s, error)) << error;
        EXPECT_EQ(s.echo, c.echo);
        EXPECT_EQ(s.noise.interval_ms, c.interval_ms);
        EXPECT_EQ(s.noise.seed, c.seed);
        EXPECT_EQ(s.noise.from_request, c.from_request);
    }
}

TEST(SimScenario, RefusesBadLinesWithTheirNumber)
{
    struct Case {
        const char *label;
        const char *text;
        const char *error;
    } cases[] = {
        {"unknown statement", "meter primary=1\nbus fast\n", "line 2: unknown statement 'bus'"},
        {"primary above 250", "meter primary=251\n", "line 1: bad value '251' for primary"},
        {"primary 250 is fine, 251 is not", "meter primary=250\nmeter primary=251",
         "line 2: bad value '251' for primary"},
        {"short secondary", "meter secondary=123456782440010\n", "line 1: bad value"},
        {"id with 7 digits", "meter id=1234567\n", "line 1: bad value '1234567' for id"},
        {"lower-case manufacturer", "meter man=pad\n", "line 1: bad value 'pad' for man"},
        {"unknown meter option", "meter colour=red\n", "line 1: unknown meter option 'colour'"},
        {"option without value", "meter primary\n", "line 1: expected key=value"},
        {"unknown match mode", "meter match=byte\n", "line 1: bad value 'byte' for match"},
        {"unknown overlap", "overlap both\n", "line 1: bad value 'both' for overlap"},
        {"baud rate too high", "baudrate 57600\n", "line 1: bad value '57600' for baudrate"},
        {"unknown fault", "fault melt\n", "line 1: unknown fault 'melt'"},
        {"fault at answer 0", "fault drop answer=0\n", "line 1: bad value '0' for answer"},
        {"odd noise bytes", "fault noise bytes=FEF\n", "line 1: bad value 'FEF' for bytes"},
        {"setting with two values", "pace on off\n", "line 1: 'pace' takes one value"},
        {"echo neither on nor off", "echo loud\n", "line 1: bad value 'loud' for echo"},
        {"noise without interval", "noise seed=3\n", "line 1: noise needs interval=MS"},
        {"noise interval 0", "noise interval=0\n", "line 1: bad value '0' for interval"},
        {"noise interval above 60 s", "noise interval=60001\n",
         "line 1: bad value '60001' for interval"},
        {"unknown noise option", "noise interval=5 level=3\n",
         "line 1: unknown noise option 'level'"},
        {"raw answer of odd length", "meter rsp=E5E\n", "line 1: bad value 'E5E' for rsp"},
        {"empty raw answer", "meter rsp=\n", "line 1: bad value '' for rsp"},
        {"raw acknowledgement not hex", "meter ack=XX\n", "line 1: bad value 'XX' for ack"},
        {"late by nothing", "fault late by=0\n", "line 1: bad value '0' for by"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Scenario s;
        std::string error;
        EXPECT_FALSE(scenario_parse(c.text, s, error));
        // Searching backwards from position 0 can only match at the very front, so this is a
        // prefix test. The expected text may therefore stop early, as it does for the short
        // secondary address.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(SimScenario, ShippedExamplesParse)
{
    const char *src = std::getenv("RARU_SOURCE_DIR");
    // Has to end the test on null, because building a std::string from a null pointer below is
    // undefined.
    ASSERT_NE(src, nullptr);
    std::ifstream in(std::string(src) + "/tools/mbus-sim/examples/sample-bus.txt");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    Scenario s;
    std::string error;
    EXPECT_TRUE(scenario_parse(text.str(), s, error)) << error;
    // Tied to the sample file: adding or removing a meter there means changing this count.
    EXPECT_EQ(s.meters.size(), 7u);
}

// The frame builders below send their wire bytes through the library's parser, so a wrong length
// or checksum in a builder is reported here. EXPECT is used because gtest's ASSERT macros do not
// compile in a function that returns a value; after a failure the test goes on with f, which the
// memset has given defined contents.
mbus_frame request(const std::vector<uint8_t> &wire)
{
    mbus_frame f;
    std::memset(&f, 0, sizeof(f));
    EXPECT_EQ(mbus_parse(&f, wire.data(), wire.size()), 0);
    return f;
}

// The checksum is the low byte of control plus address. For address 253 that is 0x40 + 0xFD =
// 0x13D, so 3D is sent; the cast drops the carry.
mbus_frame snd_nke(uint8_t a)
{
    return request({0x10, 0x40, a, uint8_t(0x40 + a), 0x16});
}

mbus_frame req_ud2(uint8_t a)
{
    return request({0x10, 0x7B, a, uint8_t(0x7B + a), 0x16});
}

// Builds the long frame that selects meters by secondary address. The mask is in reading order:
// eight ID digits, four for the manufacturer, two for the version, two for the medium. It must
// hold at least 16 characters, since the loop does not look for its end, and std::stoi throws on a
// pair that does not start with a number.
mbus_frame selection(const char *mask)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < 16; i += 2)
        b.push_back(uint8_t(std::stoi(std::string(mask + i, 2), nullptr, 16)));
    // Only the ID is turned round to go lowest byte first; the other four bytes keep their order.
    // "12345678C5140007" becomes 78 56 34 12 C5 14 00 07.
    std::vector<uint8_t> data = {b[3], b[2], b[1], b[0], b[4], b[5], b[6], b[7]};
    // The length 0B, given twice, is 11: control, address and CI field plus the eight address
    // bytes. Changing the size of the data means changing both.
    std::vector<uint8_t> wire = {0x68, 0x0B, 0x0B, 0x68, 0x73, 0xFD, 0x52};
    wire.insert(wire.end(), data.begin(), data.end());
    uint8_t cs = 0;
    // The sum starts behind the four header bytes: it covers the control field up to the last data
    // byte.
    for (size_t i = 4; i < wire.size(); i++)
        cs = uint8_t(cs + wire[i]);
    wire.push_back(cs);
    wire.push_back(0x16);
    return request(wire);
}

// Every call gives a separate bus, so selection, counters and the progress of faults do not carry
// over from one bus to another.
SimBus bus_of(const char *text)
{
    SimBus bus;
    std::string error;
    EXPECT_TRUE(scenario_parse(text, bus.scenario, error)) << error;
    return bus;
}

// Turns a reaction into lines such as "30: E5", the delay in milliseconds and then the bytes, so
// that one comparison covers timing, content and number of outputs.
std::vector<std::string> outputs(const SimReaction &r)
{
    std::vector<std::string> out;
    for (const auto &o : r.outputs)
        out.push_back(std::to_string(o.delay_ms) + ": " + hex(o.bytes));
    return out;
}

TEST(SimBus, SelectionMatchesPerNibbleOrPerField)
{
    // Both modes treat each ID digit F as a wildcard. They part on manufacturer and medium: by
    // field, only a field that is F throughout is wild, so FFFF passes while C5FF and CF14 do not,
    // and FF passes while 0F does not.
    const char *nibble = "meter secondary=12345678C5140007\n";
    const char *field = "meter secondary=12345678C5140007 match=field\n";
    struct Case {
        const char *label;
        const char *mask;
        bool by_nibble;
        bool by_field;
    } cases[] = {
        {"all wild", "FFFFFFFFFFFFFFFF", true, true},
        {"exact", "12345678C5140007", true, true},
        {"ID digit wild", "1234567FC5140007", true, true},
        {"medium differs", "1234567FC5140008", false, false},
        {"ID differs", "22345678FFFFFFFF", false, false},
        {"manufacturer FFFF", "12345678FFFF0007", true, true},
        {"manufacturer half wild", "12345678C5FF0007", true, false},
        {"manufacturer nibble wild", "12345678CF140007", true, false},
        {"medium FF", "12345678C51400FF", true, true},
        {"medium nibble wild", "12345678C514000F", true, false},
        {"version differs", "12345678C5140107", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *text : {nibble, field}) {
            SimBus bus = bus_of(text);
            mbus_frame sel = selection(c.mask);
            // Compares pointers, not text. This works because the loop runs over the two variables
            // themselves.
            bool expected = text == nibble ? c.by_nibble : c.by_field;
            EXPECT_EQ(bus_meter_matches(bus.scenario.meters[0], sel.data), expected) << text;
        }
    }
}

TEST(SimBus, MetersAnswerAsAddressed)
{
    SimBus bus = bus_of("meter primary=5 secondary=1234567824400107\n"
                        "meter primary=0 secondary=2111111149600107\n"
                        "meter primary=0 secondary=2222222249600107 delay=30\n");
    // Length 15 is 21 bytes: control, address and CI, a 12-byte header and a 6-byte record, whose
    // 45 23 01 00 is the BCD number 00012345, low byte first. In the second read the access number
    // has gone from 00 to 01, which lifts the checksum from 87 to 88. The address stays 05
    // although that request went to 253.
    const std::string rsp5 =
        "0: 68 15 15 68 08 05 72 78 56 34 12 24 40 01 07 00 00 00 00 0C 13 45 23 01 00 87 16";
    // The rows run in order on one bus and depend on each other: 253 answers only after a
    // selection that matched, and a later one that matches nobody silences it again. Moving,
    // adding or dropping a row can change later answers and the totals at the end.
    struct Case {
        const char *label;
        mbus_frame frame;
        std::vector<std::string> answers;
    } cases[] = {
        {"ping a single meter", snd_nke(5), {"0: E5"}},
        {"ping an empty address", snd_nke(6), {}},
        {"ping two meters at 0, back to back", snd_nke(0), {"0: E5", "30: E5"}},
        {"ping 255: nobody answers", snd_nke(255), {}},
        {"ping 254: everybody", snd_nke(254), {"0: E5", "0: E5", "30: E5"}},
        {"read at a primary address", req_ud2(5), {rsp5}},
        {"read at 253 with nobody selected", req_ud2(253), {}},
        {"select one", selection("1FFFFFFFFFFFFFFF"), {"0: E5"}},
        {"read the selected one",
         req_ud2(253),
         {"0: 68 15 15 68 08 05 72 78 56 34 12 24 40 01 07 01 00 00 00 0C 13 45 23 01 00 88 16"}},
        {"a non-matching selection deselects", selection("9FFFFFFFFFFFFFFF"), {}},
        {"so 253 is silent", req_ud2(253), {}},
        {"select two", selection("2FFFFFFFFFFFFFFF"), {"0: E5", "30: E5"}},
        {"deselect by SND_NKE to 253", snd_nke(253), {}},
        {"no one selected any more", req_ud2(253), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outputs(bus_react(bus, c.frame)), c.answers);
    }
    EXPECT_EQ(bus.requests, 14);
    // This counts requests that got an answer, not outputs: the rows produce eleven outputs,
    // spread over seven requests.
    EXPECT_EQ(bus.answers, 7);
}

TEST(SimBus, OverlappingAnswersInTheGarbleModel)
{
    SimBus bus = bus_of("overlap garble\n"
                        "meter primary=0 secondary=2111111149600107 delay=10\n"
                        "meter primary=0 secondary=2222222249600107\n");
    // Two acknowledgements become a single FC, although E5 AND E5 alone would still be E5 and look
    // like one meter. It comes at 0 ms, without waiting for the meter with delay=10.
    EXPECT_EQ(outputs(bus_react(bus, snd_nke(0))), std::vector<std::string>{"0: FC"});
    SimReaction r = bus_react(bus, req_ud2(0));
    ASSERT_EQ(r.outputs.size(), 1u);
    mbus_frame f;
    // The parser returns a positive number when bytes are still missing, so a result below zero
    // demands a frame that is invalid, not just incomplete.
    EXPECT_LT(mbus_parse(&f, r.outputs[0].bytes.data(), r.outputs[0].bytes.size()), 0)
        << "two answers at once form no valid frame";
}

TEST(SimBus, FaultsHitTheChosenAnswerOrRequest)
{
    const char *meter = "meter primary=5 id=12345678\n";
    struct Case {
        const char *label;
        const char *fault;
        std::vector<std::vector<std::string>> per_request; // pings to 5, 6, 5, 5
        bool hangup_at_third;
    } cases[] = {
        {"no fault", "", {{"0: E5"}, {}, {"0: E5"}, {"0: E5"}}, false},
        {"drop the 2nd answer", "fault drop answer=2", {{"0: E5"}, {}, {}, {"0: E5"}}, false},
        {"drop two answers from the 1st", "fault drop count=2", {{}, {}, {}, {"0: E5"}}, false},
        {"noise at a silent request",
         "fault noise request=2 bytes=FD",
         {{"0: E5"}, {"0: FD"}, {"0: E5"}, {"0: E5"}},
         false},
        {"noise before an answer",
         "fault noise answer=3",
         {{"0: E5"}, {}, {"0: E5"}, {"0: FC E5"}},
         false},
        {"half of an ack is nothing", "fault half answer=1", {{}, {}, {"0: E5"}, {"0: E5"}}, false},
        {"hang up at the 3rd request",
         "fault hangup request=3",
         {{"0: E5"}, {}, {}, {"0: E5"}},
         true},
    };
    // Nobody lives at address 6, so the numbers of requests and answers drift apart: the third
    // ping is answer 2 and the fourth is answer 3. A dropped answer still counts, which is why
    // count=2 hits the first and third pings.
    const mbus_frame pings[] = {snd_nke(5), snd_nke(6), snd_nke(5), snd_nke(5)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Triggers count from the start of a bus, so each case needs a new one.
        SimBus bus = bus_of((std::string(meter) + c.fault + "\n").c_str());
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE("request " + std::to_string(i + 1));
            SimReaction r = bus_react(bus, pings[i]);
            EXPECT_EQ(outputs(r), c.per_request[size_t(i)]);
            // The flag belongs to the one reaction that the fault hits. That ping loses its
            // answer, but the same bus answers the fourth ping again.
            EXPECT_EQ(r.hangup, c.hangup_at_third && i == 2);
        }
    }
    SimBus bus = bus_of("meter primary=5 id=12345678\nfault half answer=1\n");
    SimReaction r = bus_react(bus, req_ud2(5));
    ASSERT_EQ(r.outputs.size(), 1u);
    // Halving rounds down: 27 / 2 is 13. For a one-byte acknowledgement it gives 0, and then there
    // is no output at all, as in the table.
    EXPECT_EQ(r.outputs[0].bytes.size(), 13u) << "half of the 27-byte answer";
}

// The length byte shows the layout: 3 bytes of control, address and CI, plus 12 + 6 for the long
// header, 4 + 6 for the short one, 6 without a header and 16 for the fixed structure. Medium 07 is
// 0111 in binary: its low bits 11 make D3 and its high bits 01 make 53. With CI 76 the record
// keeps its byte order; with 77 the counters are reversed too.
TEST(SimBus, AnswerLayoutsByCi)
{
    struct Case {
        const char *label;
        const char *options;
        const char *answer;
    } cases[] = {
        {"long header, LSB first", "ci=72",
         "68 15 15 68 08 05 72 78 56 34 12 24 40 01 07 00 00 00 00 0C 13 45 23 01 00 87 16"},
        {"long header, MSB first", "ci=76",
         "68 15 15 68 08 05 76 12 34 56 78 40 24 01 07 00 00 00 00 0C 13 45 23 01 00 8B 16"},
        {"short header", "ci=7A", "68 0D 0D 68 08 05 7A 00 00 00 00 0C 13 45 23 01 00 0F 16"},
        {"no header, ACD and DFC", "ci=78 c=38", "68 09 09 68 38 05 78 0C 13 45 23 01 00 3D 16"},
        // ID, access number, status, medium 07 in the units' top bits, two counters.
        {"fixed structure, LSB first", "ci=73",
         "68 13 13 68 08 05 73 78 56 34 12 00 00 D3 53 45 23 01 00 00 00 00 00 23 16"},
        {"fixed structure, MSB first", "ci=77",
         "68 13 13 68 08 05 77 12 34 56 78 00 00 D3 53 00 01 23 45 00 00 00 00 27 16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        SimBus bus = bus_of(
            (std::string("meter primary=5 secondary=1234567824400107 ") + c.options).c_str());
        // Asks for the telegram directly, so delays, faults and addressing play no part.
        EXPECT_EQ(hex(bus_rsp_ud(bus.scenario.meters[0])), c.answer);
    }
}

// A real meter's telegram, byte for byte: what `rsp` and `ack` say is sent
// as it is, whatever the meter's fields; a late fault adds to the delay.
TEST(SimBus, RawAnswersAndLateFaults)
{
    const std::string telegram = "68 0F 0F 68 28 FD 72 78 56 34 12 24 40 01 07 55 00 00 00 6C 16";
    // The telegram carries address FD although the meter has primary=5, so an answer rebuilt from
    // the fields would differ. The selection must be acknowledged with A2 as well, and 10 + 150
    // gives the 160 ms of the third request.
    SimBus bus = bus_of("meter primary=5 secondary=1234567824400107 delay=10 "
                        "rsp=680F0F6828FD727856341224400107550000006C16 ack=A2\n"
                        "fault late by=150 request=3\n");
    EXPECT_EQ(outputs(bus_react(bus, snd_nke(5))), std::vector<std::string>{"10: A2"});
    EXPECT_EQ(outputs(bus_react(bus, selection("1FFFFFFFFFFFFFFF"))),
              std::vector<std::string>{"10: A2"});
    EXPECT_EQ(outputs(bus_react(bus, req_ud2(253))), std::vector<std::string>{"160: " + telegram})
        << "the third request comes 150 ms late";
    // Without count= the fault hits once, so the fourth request is back at 10 ms.
    EXPECT_EQ(outputs(bus_react(bus, req_ud2(5))), std::vector<std::string>{"10: " + telegram});

    Scenario s;
    std::string error;
    ASSERT_TRUE(scenario_parse("fault late\n", s, error)) << error;
    EXPECT_EQ(s.faults[0].kind, SimFaultKind::Late);
    EXPECT_EQ(s.faults[0].late_ms, 200) << "the default lateness";
}

} // namespace

TEST(SimBus, NoiseBytesAreSeededAndStartNoFrame)
{
    // The seed is a copy, so each draw starts again from the number given, while bus_noise_byte
    // moves the copy on from byte to byte.
    auto draw = [](uint32_t seed, int n) {
        std::vector<uint8_t> out;
        for (int i = 0; i < n; i++)
            out.push_back(bus_noise_byte(seed));
        return out;
    };
    EXPECT_EQ(draw(7, 64), draw(7, 64)) << "the same seed, the same bytes";
    EXPECT_NE(draw(7, 64), draw(8, 64));
    EXPECT_EQ(draw(0, 8).size(), 8u) << "seed 0 does not stick at zero";
    // Enough draws for about 79 hits on each of 253 values. As the seed is fixed, the outcome is
    // the same on every run.
    const std::vector<uint8_t> many = draw(1, 20000);
    int seen[256] = {};
    for (uint8_t b : many)
        seen[b]++;
    for (uint8_t start : {MBUS_FRAME_ACK_START, MBUS_FRAME_SHORT_START, MBUS_FRAME_LONG_START})
        EXPECT_EQ(seen[start], 0) << "a frame start " << int(start);
    int values = 0;
    for (int v : seen)
        values += v > 0;
    // 256 byte values less the three frame starts E5, 10 and 68.
    EXPECT_EQ(values, 253) << "every other byte value occurs";
}
