// The parts of mbus-scan that need no bus: command line, secondary-address
// fields, the found-device table and JSON, and the progress texts.
#include "cli.h"
#include "found.h"
#include "json_doc.h"
#include "progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace
{

// Checks the pure functions of mbus-scan by giving them fixed input and comparing the result with
// literal text or values. The helpers at the top turn the tool's C-style interfaces (argv arrays,
// Text buffers, json-c objects) into std::string and nlohmann::json, so that most tests are a
// table of rows run through one loop, with SCOPED_TRACE naming the row that failed. The tests
// share no state and can run in any order. The words helper puts the program name first, because
// cli_parse gets a whole argv as main would.
std::vector<std::string> words(std::initializer_list<const char *> list)
{
    std::vector<std::string> v{"mbus-scan"};
    v.insert(v.end(), list.begin(), list.end());
    return v;
}

// Builds a C argv from args and hands back the parser's message next to its result. The pointers
// borrow the strings in args. The closing null is not counted, since argc comes from args and not
// from argv. The error string is overwritten on success too, so nothing from an earlier call stays
// in it.
bool parse(const std::vector<std::string> &args, Options &opt, std::string &error)
{
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Text text;
    bool ok = cli_parse(int(args.size()), argv.data(), opt, text);
    error = text_c_str(text);
    return ok;
}

std::string table(const std::vector<FoundRow> &rows)
{
    Text out;
    found_table(rows.data(), rows.size(), out);
    return text_c_str(out);
}

// A json-c document as the tool prints it, parsed back.
nlohmann::json parsed(json_object *doc)
{
    // The guard holds doc for the length of this function, so a caller takes what it still needs
    // from doc before calling, as WritesWhatReadersParseBack does with its text.
    JsonRef guard(doc);
    const char *text = doc ? json_dump(doc) : nullptr;
    EXPECT_NE(text, nullptr);
    // A failed dump is already recorded by the EXPECT above. Parsing "null" instead of a null
    // pointer lets the test go on to its own comparisons.
    return nlohmann::json::parse(text ? text : "null");
}

} // namespace

TEST(MbusScanCli, AcceptsCommandsAndOptions)
{
    // The range and the mask are checked for commands that do not take them as well. Such rows
    // expect the defaults: 0 to 250 and sixteen F.
    struct Row {
        const char *label;
        std::vector<std::string> args;
        Command command;
        int first, last;
        std::string mask;
        bool json, stop;
    };
    // In the last row 999 would be refused as an address, yet -h turns the whole line into Help
    // and the range stays at its defaults. The status row puts its option before the command, so
    // both orders are covered.
    const Row rows[] = {
        {"primary defaults to the whole range", words({"primary"}), Command::Primary, 0, 250,
         "FFFFFFFFFFFFFFFF", false, false},
        {"first alone runs to 250", words({"primary", "200"}), Command::Primary, 200, 250,
         "FFFFFFFFFFFFFFFF", false, false},
        {"both ends, equal", words({"primary", "7", "7"}), Command::Primary, 7, 7,
         "FFFFFFFFFFFFFFFF", false, false},
        {"limits 0 and 250", words({"primary", "0", "250"}), Command::Primary, 0, 250,
         "FFFFFFFFFFFFFFFF", false, false},
        {"options after the command", words({"primary", "1", "5", "--json", "--stop-on-interrupt"}),
         Command::Primary, 1, 5, "FFFFFFFFFFFFFFFF", true, true},
        {"secondary default mask", words({"secondary"}), Command::Secondary, 0, 250,
         "FFFFFFFFFFFFFFFF", false, false},
        {"secondary lower-case wildcards kept", words({"secondary", "12ffffffffffffff"}),
         Command::Secondary, 0, 250, "12ffffffffffffff", false, false},
        {"status", words({"--json", "status"}), Command::Status, 0, 250, "FFFFFFFFFFFFFFFF", true,
         false},
        {"stop", words({"stop"}), Command::Stop, 0, 250, "FFFFFFFFFFFFFFFF", false, false},
        {"list", words({"list"}), Command::List, 0, 250, "FFFFFFFFFFFFFFFF", false, false},
        {"help option wins", words({"primary", "999", "-h"}), Command::Help, 0, 250,
         "FFFFFFFFFFFFFFFF", false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh Options for each row, so that a value set by one row cannot pass for a default
        // in the next.
        Options opt;
        std::string error;
        // A refused line ends the whole test here, because the fields compared below would mean
        // nothing.
        ASSERT_TRUE(parse(r.args, opt, error)) << error;
        EXPECT_EQ(opt.command, r.command);
        EXPECT_EQ(opt.first, r.first);
        EXPECT_EQ(opt.last, r.last);
        EXPECT_EQ(std::string(opt.mask), r.mask);
        EXPECT_EQ(opt.json, r.json);
        EXPECT_EQ(opt.stop_on_interrupt, r.stop);
    }
}

TEST(MbusScanCli, RefusesBadInputWithTheReason)
{
    struct Row {
        const char *label;
        std::vector<std::string> args;
        const char *error;
    };
    // The messages are compared whole, so a change of wording in the tool must be made here too.
    // "-1" begins with a dash but has to be read as an address, not as an unknown option. The
    // twenty nines exceed 64 bits and must still be reported as out of range, with the digits as
    // typed.
    const Row rows[] = {
        {"nothing", words({}), "no command given"},
        {"unknown command", words({"scan"}), "unknown command 'scan'"},
        {"first above 250", words({"primary", "251"}),
         "the first address 251 is out of range: primary addresses are 0 to 250"},
        {"last above 250", words({"primary", "0", "251"}),
         "the last address 251 is out of range: primary addresses are 0 to 250"},
        {"negative", words({"primary", "-1"}),
         "the first address -1 is out of range: primary addresses are 0 to 250"},
        {"huge", words({"primary", "99999999999999999999"}),
         "the first address 99999999999999999999 is out of range: primary addresses are 0 to 250"},
        {"not a number", words({"primary", "1x"}),
         "the first address '1x' is not a number: primary addresses are 0 to 250"},
        {"reversed range", words({"primary", "10", "5"}),
         "the first address (10) is above the last (5): give FIRST <= LAST"},
        {"three addresses", words({"primary", "1", "2", "3"}), "too many arguments for primary"},
        {"status takes nothing", words({"status", "1"}), "too many arguments for status"},
        {"unknown option", words({"--fast", "primary"}), "unknown option --fast"},
        {"socket without value", words({"primary", "-s"}), "option -s needs a value"},
        {"timeout zero", words({"-t", "0", "status"}),
         "the call timeout '0' is not a number of seconds from 1 to 3600"},
        {"interval too short", words({"--interval=5", "status"}),
         "the polling interval '5' is not a number of milliseconds from 10 to 60000"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        Options opt;
        std::string error;
        EXPECT_FALSE(parse(r.args, opt, error));
        EXPECT_EQ(error, r.error);
    }
    // Masks: 15 and 17 characters, and a non-hex character.
    for (const char *mask : {"FFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFG"}) {
        SCOPED_TRACE(mask);
        Options opt;
        std::string error;
        EXPECT_FALSE(parse(words({"secondary", mask}), opt, error));
        // Calling rfind with position 0 tests for a prefix: it gives 0 if the message starts with
        // the text, and otherwise npos. The rest of the message is left free.
        EXPECT_EQ(error.rfind(std::string("'") + mask + "' is not a secondary address mask", 0), 0u)
            << error;
    }
}

TEST(MbusScanFound, SplitsSecondaryAddresses)
{
    struct Row {
        const char *address;
        bool valid;
        const char *ident, *manufacturer;
        int version, medium;
        const char *medium_name;
    };
    // The address is eight digits of identification, two bytes of manufacturer with the low byte
    // first, then version and medium. For 852467982D2C3504 the manufacturer is 0x2C2D, whose
    // five-bit groups 11, 1 and 13 are the letters K, A and M. In the FFFF row each group is 31,
    // giving '_' (64 + 31), and the sixteenth bit is set as well: that name ends in '*'.
    const Row rows[] = {
        {"852467982D2C3504", true, "85246798", "KAM", 0x35, 0x04, "heat (outlet)"},
        {"04990254C5140006", true, "04990254", "EFE", 0x00, 0x06, "hot water"},
        {"10857629496A8804", true, "10857629", "ZRI", 0x88, 0x04, "heat (outlet)"},
        {"00032629b5151002", true, "00032629", "EMU", 0x10, 0x02, "electricity"},
        {"12345678FFFF0116", true, "12345678", "___*", 0x01, 0x16, "cold water"},
        {"1234567842040712", true, "12345678", "ABB", 0x07, 0x12, "reserved"},
        {"1234567842040740", true, "12345678", "ABB", 0x07, 0x40, "reserved"},
        {"", false, "", "", 0, 0, ""},
        {"852467982D2C350", false, "", "", 0, 0, ""},
        {"852467982D2C35G4", false, "", "", 0, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.address);
        SecondaryFields f;
        ASSERT_EQ(split_secondary(r.address, f), r.valid);
        // For a refused address the fields are not looked at, so split_secondary may leave
        // anything in them.
        if (!r.valid)
            continue;
        EXPECT_STREQ(f.identification, r.ident);
        EXPECT_STREQ(f.manufacturer, r.manufacturer);
        EXPECT_EQ(f.version, r.version);
        EXPECT_EQ(f.medium, r.medium);
        EXPECT_EQ(medium_name(f.medium), r.medium_name);
    }
}

TEST(MbusScanFound, RendersTableAndJson)
{
    // Members are the row id, the primary address, the secondary address and the collision flag.
    // The ids 7 to 9 differ from the addresses, so a mix-up of the two would show.
    std::vector<FoundRow> rows = {
        {7, 1, "", false},
        {8, 0, "", true},
        {9, 12, "12345678C5140007", false},
    };
    EXPECT_EQ(table(rows),
              "PRIMARY  SECONDARY         IDENT     MAN  VERSION  MEDIUM    COLLISION\n"
              "      1  -                 -         -          -  -         no\n"
              "      0  -                 -         -          -  -         yes\n"
              "     12  12345678C5140007  12345678  EFE        0  07 water  no\n"
              "3 rows, 1 collision (more than one device answered at that primary address)\n");
    EXPECT_EQ(table({}), "No devices found.\n");
    // A row written by another process reaches the terminal without its
    // control characters.
    std::string odd = table({{1, 5, "\x1b[2J\x07", false}});
    // ESC and BEL become one '?' each, while the printable "[2J" between them stays as harmless
    // text.
    EXPECT_NE(odd.find("      5  ?[2J?"), std::string::npos) << odd;
    EXPECT_EQ(odd.find('\x1b'), std::string::npos);

    nlohmann::json j = parsed(found_json(rows.data(), rows.size()));
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["id"], 7);
    EXPECT_EQ(j[0]["secondary_address"], "");
    // With no secondary address there is nothing to split: the address stays an empty string, but
    // the fields derived from it are null.
    EXPECT_TRUE(j[0]["manufacturer"].is_null());
    EXPECT_EQ(j[1]["collision"], true);
    EXPECT_EQ(j[2]["primary_address"], 12);
    EXPECT_EQ(j[2]["identification"], "12345678");
    EXPECT_EQ(j[2]["manufacturer"], "EFE");
    EXPECT_EQ(j[2]["version"], 0);
    EXPECT_EQ(j[2]["medium"], "water");
    EXPECT_EQ(j[2]["medium_code"], 7);
}

TEST(MbusScanJson, WritesWhatReadersParseBack)
{
    // Text from the database or the service, whatever its bytes: quotes,
    // backslashes, control characters, and bytes above ASCII (as Latin-1).
    json_object *doc = json_object_new_object();
    ASSERT_NE(doc, nullptr);
    json_add(doc, "text", json_text("a \"b\"\\\n\x01\xe9/"));
    json_add(doc, "int", json_object_new_int(-7));
    // 2 to the 40th does not fit in 32 bits, so a number narrowed on the way would come back
    // different.
    json_add(doc, "big", json_object_new_int64(int64_t(1) << 40));
    json_add(doc, "none", nullptr);
    json_add(doc, "yes", json_object_new_boolean(true));
    json_add(doc, "empty", json_object_new_array());
    json_object *nested = json_object_new_object();
    json_add(nested, "x", json_object_new_int(1));
    json_add(doc, "nested", nested);
    json_object *list = json_object_new_array();
    json_object_array_add(list, json_object_new_int(1));
    json_object_array_add(list, json_text("two"));
    json_add(doc, "list", list);
    std::string text = json_dump(doc);
    nlohmann::json back = parsed(doc);
    EXPECT_EQ(back, nlohmann::json::parse(R"({"text": "a \"b\"\\\n\u0001\u00e9/", "int": -7,
        "big": 1099511627776, "none": null, "yes": true, "empty": [], "nested": {"x": 1},
        "list": [1, "two"]})"));
    // Members in the order added; slashes (in paths) are not escaped.
    EXPECT_LT(text.find("\"text\""), text.find("\"int\""));
    EXPECT_LT(text.find("\"nested\""), text.find("\"list\""));
    EXPECT_EQ(text.find("\\/"), std::string::npos) << text;

    // Doubles: shortest text that reads back exactly, always a float; no
    // number for what JSON cannot hold.
    struct Row {
        double value;
        const char *text;
    };
    // 0.1f widened to double is slightly above 0.1, so its hundredfold needs all the digits shown.
    // A whole value keeps its ".0", and 1e+21 counts as a float through its exponent.
    const Row rows[] = {
        {42.0, "42.0"}, {0.0, "0.0"},    {double(0.1f) * 100.0, "10.000000149011612"},
        {0.5, "0.5"},   {1e21, "1e+21"}, {-2.25, "-2.25"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        JsonRef v(json_number(r.value));
        ASSERT_NE(v.value, nullptr);
        EXPECT_STREQ(json_object_to_json_string(v.value), r.text);
        nlohmann::json n = nlohmann::json::parse(json_object_to_json_string(v.value));
        EXPECT_TRUE(n.is_number_float());
        EXPECT_EQ(n.get<double>(), r.value);
    }
    // The null pointer returned here is what json_add writes as JSON null, as the "none" member
    // above shows.
    EXPECT_EQ(json_number(__builtin_nan("")), nullptr);
    EXPECT_EQ(json_number(__builtin_inf()), nullptr);
}

TEST(MbusScanProgress, TextsAndEstimates)
{
    // Fractions of a second are cut, not rounded (59.9 gives 0:59), hours appear once there are
    // any (3723 = 3600 + 2 * 60 + 3), and a negative time counts as zero.
    EXPECT_STREQ(format_duration(0).text, "0:00");
    EXPECT_STREQ(format_duration(59.9).text, "0:59");
    EXPECT_STREQ(format_duration(754).text, "12:34");
    EXPECT_STREQ(format_duration(3723).text, "1:02:03");
    EXPECT_STREQ(format_duration(-3).text, "0:00");

    // The time left is elapsed * (100 - percent) / percent: 10 * 75 / 25 = 30. At 0 percent that
    // would divide by zero, so there is no estimate and progress_line drops its "left" part.
    EXPECT_FALSE(estimate_left(0, 10).has_value());
    EXPECT_DOUBLE_EQ(*estimate_left(25, 10), 30);
    EXPECT_DOUBLE_EQ(*estimate_left(100, 10), 0);

    // The service widens a float fraction: 0.7f * 100 is 69.99999880790710.
    EXPECT_STREQ(progress_percent(double(0.7f) * 100.0).text, "70%");
    EXPECT_STREQ(progress_percent(double(0.1f) * 100.0).text, "10%");
    EXPECT_STREQ(progress_line(50, 10).text, " 50%  0:10 elapsed, about 0:10 left");
    EXPECT_STREQ(progress_line(0, 3).text, "  0%  0:03 elapsed");

    auto bar = [](double percent, double elapsed, int columns) {
        Text out;
        progress_bar(percent, elapsed, columns, out);
        return std::string(text_c_str(out));
    };
    // The line must stay shorter than the terminal, since a full one could wrap and a redraw from
    // the line start would then leave remains. Even at 20 columns the percentage has to survive.
    for (int columns : {20, 40, 80, 200}) {
        SCOPED_TRACE(columns);
        std::string line = bar(42, 12, columns);
        EXPECT_LT(int(line.size()), columns);
        EXPECT_NE(line.find("42%"), std::string::npos);
    }
    // 42 characters are the two brackets and 40 cells, of which 50 percent fills 20.
    EXPECT_EQ(bar(50, 10, 80).substr(0, 42), "[####################....................]");
}

TEST(MbusScanProgress, PipeLinesOncePerTenth)
{
    // Percentages as a poll might see them; the gate lets through the first
    // value of each new tenth only, also when a poll skips tenths.
    struct Row {
        double percent;
        bool shown;
    };
    const Row rows[] = {{0, false},     {4.2, false},       {10.000000149, true}, {12, false},
                        {19.99, false}, {69.9999988, true}, {70.5, false},        {95, true},
                        {99.6, false},  {100, true},        {100, false}};
    // One gate serves all rows, so their order matters. 10.000000149 opens tenth 1, which also
    // covers 12 and 19.99. 69.9999988 counts as 70 and opens tenth 7, so 70.5 is held back. 99.6
    // does not count as 100 and stays in tenth 9, opened by 95.
    TenthGate gate;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.percent);
        EXPECT_EQ(gate.pass(r.percent), r.shown);
    }
}
