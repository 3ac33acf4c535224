// JSON to blobmsg and back, as the bus command-line tool reads and prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ubox_test_util.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

using ubox_test::attr_hex;
using ubox_test::norm_hex;

namespace
{

// Takes ownership of a string the formatter allocated and frees it, so a call can stand directly
// inside an EXPECT. A null result becomes "<NULL>", which is not JSON and cannot be mistaken for
// printed output; free accepts the null.
std::string take(char *s)
{
    std::string out = s ? s : "<NULL>";
    free(s);
    return out;
}

// Each document has exactly one member, because the test compares only the first attribute and
// then checks that nothing follows it.
struct InCase {
    const char *label;
    const char *json;
    const char *hex; // the one member's attribute
};

TEST(BlobmsgJson, ValuesMapToTheGatewayTypes)
{
    // The integer rows sit on both sides of the int32 limits. 2147483648 no longer fits, so it
    // becomes type id 4 with an 8-byte value and length 16 instead of 12. A number written with a
    // fraction or an exponent becomes a double even when its value is whole, as with 2.0 and 1e3.
    const InCase cases[] = {
        {"small integer is INT32", R"({"i":1})", "8500000c 00016900 00000001"},
        {"int32 max stays INT32", R"({"i":2147483647})", "8500000c 00016900 7fffffff"},
        {"int32 min stays INT32", R"({"i":-2147483648})", "8500000c 00016900 80000000"},
        {"one past int32 max is INT64", R"({"i":2147483648})",
         "84000010 00016900 00000000 80000000"},
        {"one below int32 min is INT64", R"({"i":-2147483649})",
         "84000010 00016900 ffffffff 7fffffff"},
        {"true is INT8 1", R"({"b":true})", "87000009 00016200 01000000"},
        {"false is INT8 0", R"({"b":false})", "87000009 00016200 00000000"},
        {"fraction is DOUBLE", R"({"d":1.5})", "88000010 00016400 3ff80000 00000000"},
        {"2.0 is DOUBLE", R"({"d":2.0})", "88000010 00016400 40000000 00000000"},
        {"exponent is DOUBLE", R"({"d":1e3})", "88000010 00016400 408f4000 00000000"},
        {"null is UNSPEC", R"({"n":null})", "80000008 00016e00"},
        {"string", R"({"data":"OK"})", "8300000f 00046461 74610000 4f4b0000"},
        {"object is TABLE", R"({"t":{"x":7}})", "82000014 00017400 8500000c 00017800 00000007"},
        {"array is ARRAY of unnamed", R"({"a":[1]})",
         "81000014 00016100 8500000c 00000000 00000001"},
        {"empty object", R"({"t":{}})", "82000008 00017400"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        blob_buf b = {};
        ASSERT_EQ(blob_buf_init(&b, 0), 0);
        ASSERT_TRUE(blobmsg_add_json_from_string(&b, c.json));
        EXPECT_EQ(attr_hex((blob_attr *)blob_data(b.head)), norm_hex(c.hex));
        // The root's payload must be exactly one padded attribute. For true, the raw length is 9
        // and both sides are 12; a second attribute would make the left side larger.
        EXPECT_EQ(blob_len(b.head), blob_pad_len((blob_attr *)blob_data(b.head)));
        blob_buf_free(&b);
    }
}

TEST(BlobmsgJson, TopLevelMustBeAnObject)
{
    // The first five are complete JSON values but not objects; the rest do not parse as JSON at
    // all. Both kinds have to be reported as false.
    for (const char *json : {"[1]", "1", "\"x\"", "null", "true", "{", "", "{\"a\":}"}) {
        SCOPED_TRACE(json);
        blob_buf b = {};
        ASSERT_EQ(blob_buf_init(&b, 0), 0);
        EXPECT_FALSE(blobmsg_add_json_from_string(&b, json));
        blob_buf_free(&b);
    }
}

// The input is JSON as well, so a row covers reading and printing together, and out differs from
// json_in where the printer has its own format, as with doubles.
struct OutCase {
    const char *label;
    const char *json_in;
    // -1 prints compact text. 0 or more prints one member per line, starting at that depth: with
    // 1, the member gets two tabs and the closing brace one, while the opening brace gets none.
    int indent;
    const char *out;
};

TEST(BlobmsgJson, PrintsAsTheCommandLineTool)
{
    const OutCase cases[] = {
        {"compact has no spaces", R"({"a":1,"b":"x"})", -1, R"({"a":1,"b":"x"})"},
        {"booleans print as true/false", R"({"t":true,"f":false})", -1, R"({"t":true,"f":false})"},
        {"doubles print six decimals", R"({"d":1.5,"e":-0.25,"g":2.0})", -1,
         R"({"d":1.500000,"e":-0.250000,"g":2.000000})"},
        {"null", R"({"n":null})", -1, R"({"n":null})"},
        {"huge double prints every digit", R"({"d":-1.7976931348623157e308})", -1,
         "{\"d\":"
         "-1797693134862315708145274237317043567980705675258449965989174768031572607800285"
         "38760589558632766878171540458953514382464234321326889464182768467546703537516986"
         "04991057655128207624549009038932894407586850845513394230458323690322294816580855"
         "9332123348274797826204144723168738177180919299881250404026184124858368.000000"
         "}"},
        {"int64", R"({"q":-9007199254740993})", -1, R"({"q":-9007199254740993})"},
        {"nested compact", R"({"t":{"x":7},"l":[1,"y"]})", -1, R"({"t":{"x":7},"l":[1,"y"]})"},
        {"indent 0", R"({"a":1,"t":{"x":7},"l":[1,2]})", 0,
         "{\n\t\"a\": 1,\n\t\"t\": {\n\t\t\"x\": 7\n\t},\n\t\"l\": [\n\t\t1,\n\t\t2\n\t]\n}"},
        {"empty table with indent", R"({})", 0, "{\n\t\n}"},
        {"empty table compact", R"({})", -1, "{}"},
        {"indent 1 starts one level in", R"({"a":1})", 1, "{\n\t\t\"a\": 1\n\t}"},
        {"escapes", R"({"s":"q\"b\\n\nt\tr\rb\bf\fu\u0001/é"})", -1,
         "{\"s\":\"q\\\"b\\\\n\\nt\\tr\\rb\\bf\\u000cu\\u0001/é\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        blob_buf b = {};
        ASSERT_EQ(blob_buf_init(&b, 0), 0);
        ASSERT_TRUE(blobmsg_add_json_from_string(&b, c.json_in));
        EXPECT_EQ(take(blobmsg_format_json_indent(b.head, true, c.indent)), c.out);
        blob_buf_free(&b);
    }
}

// Built with the add functions because JSON input would not produce these types: integers read
// from JSON become INT32 or INT64, and INT8 comes from booleans.
TEST(BlobmsgJson, PrintsIntegerTypesSigned)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    blobmsg_add_u16(&b, "h", 65535);
    blobmsg_add_u32(&b, "w", 0xffffffff);
    // INT8 carries booleans, so 2 prints as true and the number itself is lost.
    blobmsg_add_u8(&b, "b", 2);
    blobmsg_add_u64(&b, "q", 0x8000000000000000ull);
    void *a = blobmsg_open_array(&b, "arr");
    blobmsg_close_array(&b, a);
    blobmsg_add_string(&b, "", "unnamed in a table");
    // 65535 fills all 16 bits and 0xffffffff all 32, so both print as -1, and the 64-bit value
    // with only its top bit set prints as the lowest int64. The last member appears as a bare
    // value without a key.
    EXPECT_EQ(take(blobmsg_format_json(b.head, true)),
              R"({"h":-1,"w":-1,"b":true,"q":-9223372036854775808,"arr":[],"unnamed in a table"})");

    blob_attr *first = (blob_attr *)blob_data(b.head);
    // With false, the attribute is printed as a member, name included but without braces around
    // it. The value formatter below drops the name too.
    EXPECT_EQ(take(blobmsg_format_json(first, false)), R"("h":-1)");
    EXPECT_EQ(take(blobmsg_format_json_value(first)), "-1");
    EXPECT_EQ(take(blobmsg_format_json(nullptr, true)), "<NULL>");
    blob_buf_free(&b);
}

TEST(BlobmsgJson, ListOfAnArrayPrintsBrackets)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"l":[true,"x",{"k":null}]})"));
    // The array is the first attribute under the root. Printed as a list, it gets brackets from
    // its own type, where the root gets braces, and its name "l" is left out.
    blob_attr *l = (blob_attr *)blob_data(b.head);
    EXPECT_EQ(take(blobmsg_format_json(l, true)), R"([true,"x",{"k":null}])");
    EXPECT_EQ(take(blobmsg_format_json_indent(l, true, 0)),
              "[\n\ttrue,\n\t\"x\",\n\t{\n\t\t\"k\": null\n\t}\n]");
    blob_buf_free(&b);
}

// What a malformed element would print is left out with its separator, so
// the text stays JSON (OpenWrt's printer keeps the comma: "{,"a":1}").
TEST(BlobmsgJson, MalformedElementsAreLeftOutWithTheirSeparator)
{
    // In the first row the root's length 0x14 is 20: its own 4 bytes, the 4-byte bad header and
    // the 12-byte int32. The bad header claims length 1, less than the 4 bytes it occupies, and
    // the walk still reaches "a" after it, without a leading comma.
    const struct {
        const char *label;
        const char *list_hex; // a root holding the elements
        const char *out;
    } cases[] = {
        {"raw length below the header, first", "00000014 03000001 8500000c 00016100 00000001", R"({"a":1})"},
        {"raw length below the header, last", "00000014 8500000c 00016100 00000001 83000003", R"({"a":1})"},
        {"between two good ones",
         "00000020 8500000c 00016100 00000001 03000002 8500000c 00016200 00000002",
         R"({"a":1,"b":2})"},
        {"a string without its NUL",
         "00000020 8300000a 00017300 4f4b0000 8500000c 00016100 00000001", R"({"a":1})"},
        {"only malformed elements", "0000000c 03000002 03000003", "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ubox_test::Bytes b = ubox_test::from_hex(c.list_hex);
        // b.attr() is the root itself, printed as a list, so the braces appear even when no
        // element is left to print.
        EXPECT_EQ(take(blobmsg_format_json(b.attr(), true)), c.out);
    }
}

TEST(BlobmsgJson, CustomFormatterReplacesValues)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"a":1,"s":"x"})"));
    // A non-null result is inserted as it stands, so the callback supplies the quotes itself; null
    // leaves the value to the normal printer, as for "a". The text returned here is a literal, so
    // there is nothing to free.
    auto cb = [](void *, blob_attr *attr) -> const char * {
        return blobmsg_type(attr) == BLOBMSG_TYPE_STRING ? "\"hidden\"" : nullptr;
    };
    EXPECT_EQ(take(blobmsg_format_json_with_cb(b.head, true, cb, nullptr, -1)),
              R"({"a":1,"s":"hidden"})");
    blob_buf_free(&b);
}

TEST(BlobmsgJson, RoundTripKeepsTypesAndOrder)
{
    const char *json = R"({"id":3,"name":"meter","ok":true,"v":0.5,"list":[1,2147483648]})";
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, json));
    // Compared with a written-out text and not with json, because 0.5 comes back as 0.500000. The
    // list mixes an INT32 and an INT64, which print alike.
    EXPECT_EQ(take(blobmsg_format_json(b.head, true)),
              R"({"id":3,"name":"meter","ok":true,"v":0.500000,"list":[1,2147483648]})");
    blob_buf_free(&b);
}

} // namespace
