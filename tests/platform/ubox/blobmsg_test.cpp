// blobmsg_parse, attribute validation and the getters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ubox_test_util.h"

using ubox_test::Bytes;
using ubox_test::from_hex;

namespace
{

// Slots: 0 "a" INT32, 1 "s" STRING, 2 "x" any, 3 "n" any integer,
// 4 "a" any (so one attribute can fill two slots), 5 no name.
const blobmsg_policy kPolicy[] = {
    {"a", BLOBMSG_TYPE_INT32}, {"s", BLOBMSG_TYPE_STRING}, {"x", BLOBMSG_TYPE_UNSPEC},
    {"n", BLOBMSG_CAST_INT64}, {"a", BLOBMSG_TYPE_UNSPEC}, {NULL, BLOBMSG_TYPE_UNSPEC},
};
// The nameless last entry counts too, so this is 6 and a row for this policy needs six slot
// values. That last slot stays at -1 in the rows below although its type is any, because
// blobmsg_parse matches slots by name.
constexpr int kSlots = sizeof(kPolicy) / sizeof(kPolicy[0]);

// Attributes used by the rows (hex, padded).
#define A_INT32_1 "8500000c 00016100 00000001 "
// Reading the hex: 0x85 is the extended bit 0x80, which announces a name header, plus type id 5
// for INT32. The low three bytes are the length, 12, made up of 4 header bytes, a 4-byte name
// block and 4 value bytes. The name block holds the name length 0001, the letter 61 and its NUL.
#define A_INT32_2 "8500000c 00016100 00000002 "
// The length leaves out trailing padding: 0x0a is 4 + 4 + 2 for "x" and its NUL, and the two zero
// bytes after them only bring the next attribute to a 4-byte boundary.
#define A_STR_A "8300000a 00016100 78000000 "     // "a" = "x" (a string)
#define S_OK "8300000a 00017300 4f000000 "        // "s" = "O"
// Length 9 counts one payload byte, the NUL. The row "string with no bytes" has length 8 instead
// and is malformed.
#define X_EMPTY_STR "83000009 00017800 00000000 " // "x" = ""
#define N_INT8 "87000009 00016e00 05000000 "      // "n" = int8 5
// 0x35 is the character "5", so this shows that the integer cast goes by the attribute's type and
// not by text that looks like a number.
#define N_STR "8300000a 00016e00 35000000 "       // "n" = "5"

// One input list and the result expected from it. The by-name and the by-position tests share this
// type, so the number of entries in slots has to match the policy of the test that uses the row.
struct ParseCase {
    const char *label;
    const char *hex;
    // 0 means the walk ended normally, even if nothing matched; -1 means a malformed attribute was
    // met. A -1 row may still expect filled slots, since those set before that attribute are kept.
    int rc;
    // per slot: ordinal of the attribute that fills it, or -1
    std::vector<int> slots;
};

// Start offsets of the attributes of a list, as they are walked.
std::vector<const blob_attr *> attrs_of(Bytes &b)
{
    // The pointers lead into b's own bytes, so they can be compared by address with what the
    // parser stores, and they hold only as long as b does.
    std::vector<const blob_attr *> out;
    size_t off = 0;
    // A whole header must fit before its length can be read. For the 14 bytes of A_INT32_1 and
    // "0000", the walk stops at offset 12, because 16 is more than 14.
    while (off + 4 <= b.len) {
        const blob_attr *a = (const blob_attr *)(b.data() + off);
        out.push_back(a);
        if (blob_pad_len(a) == 0)
            break;
        // Stepping by the padded length takes a 10-byte attribute to offset 12. A padded length of
        // zero would leave off unchanged and loop forever, hence the break above. The zero-length
        // attribute is already pushed by then and so has an ordinal of its own.
        off += blob_pad_len(a);
    }
    return out;
}

TEST(Blobmsg, ParseFollowsTheGatewayRules)
{
    // In "wrong type then right type", slot 0 passes over the string (ordinal 0) and takes the
    // int32 (ordinal 1), while slot 4, which accepts any type under the same name, takes the
    // string and keeps it. That gives {1, -1, -1, -1, 0, -1}. The -1 rows show that an attribute
    // is validated even when no slot wants it: a plain string without its NUL has no name to
    // match, yet it fails the call.
    const ParseCase cases[] = {
        {"one int32", A_INT32_1, 0, {0, -1, -1, -1, 0, -1}},
        {"wrong type is skipped", A_STR_A, 0, {-1, -1, -1, -1, 0, -1}},
        {"wrong type then right type", A_STR_A A_INT32_2, 0, {1, -1, -1, -1, 0, -1}},
        {"first duplicate wins", A_INT32_1 A_INT32_2, 0, {0, -1, -1, -1, 0, -1}},
        {"string with NUL", S_OK, 0, {-1, 0, -1, -1, -1, -1}},
        {"empty string is valid", X_EMPTY_STR, 0, {-1, -1, 0, -1, -1, -1}},
        {"string with embedded NUL passes",
         "8300000c 00017300 4f004b00",
         0,
         {-1, 0, -1, -1, -1, -1}},
        {"any integer takes int8", N_INT8, 0, {-1, -1, -1, 0, -1, -1}},
        {"any integer refuses a string", N_STR, 0, {-1, -1, -1, -1, -1, -1}},
        {"any integer takes int64",
         "84000010 00016e00 00000000 00000007",
         0,
         {-1, -1, -1, 0, -1, -1}},
        {"names are case-sensitive", "8500000c 00014100 00000001", 0, {-1, -1, -1, -1, -1, -1}},
        {"a longer name is no match",
         "85000010 00026162 00000000 00000001",
         0,
         {-1, -1, -1, -1, -1, -1}},
        {"plain blob attribute is skipped",
         "05000008 00000001 " A_INT32_1,
         0,
         {1, -1, -1, -1, 1, -1}},
        {"unknown names are ignored", "8500000c 00017a00 00000001", 0, {-1, -1, -1, -1, -1, -1}},
        {"malformed after a good one keeps the slot",
         A_INT32_1 "8300000a 00017300 4f4b0000",
         -1,
         {0, -1, -1, -1, 0, -1}},
        {"string without its NUL", "8300000a 00017300 4f4b0000", -1, {-1, -1, -1, -1, -1, -1}},
        {"string with no bytes", "83000008 00017300", -1, {-1, -1, -1, -1, -1, -1}},
        {"int32 with 2 bytes", "8500000a 00016100 00010000", -1, {-1, -1, -1, -1, -1, -1}},
        {"int32 with 8 bytes", "85000010 00016100 00000000 00000001", -1, {-1, -1, -1, -1, -1, -1}},
        {"int8 with 2 bytes", "8700000a 00016e00 00010000", -1, {-1, -1, -1, -1, -1, -1}},
        {"int16 with 4 bytes", "8600000c 00016e00 00000001", -1, {-1, -1, -1, -1, -1, -1}},
        {"double with 4 bytes", "8800000c 00017800 3ff80000", -1, {-1, -1, -1, -1, -1, -1}},
        {"double with 12 bytes passes",
         "88000014 00017800 3ff80000 00000000 00000000",
         0,
         {-1, -1, 0, -1, -1, -1}},
        {"name without its NUL", "8500000c 00016161 00000001", -1, {-1, -1, -1, -1, -1, -1}},
        {"name longer than the attribute",
         "8500000c 00106100 00000001",
         -1,
         {-1, -1, -1, -1, -1, -1}},
        {"extended with 1 payload byte", "80000005 00000000", -1, {-1, -1, -1, -1, -1, -1}},
        {"raw length below the header", "80000002 " A_INT32_1, -1, {-1, -1, -1, -1, -1, -1}},
        {"type id 9 is unknown", "8900000c 00017800 00000001", -1, {-1, -1, -1, -1, -1, -1}},
        // without a name header the id still types the value
        {"plain string with no bytes", "03000004", -1, {-1, -1, -1, -1, -1, -1}},
        {"plain string without its NUL", "03000005 61000000", -1, {-1, -1, -1, -1, -1, -1}},
        {"plain int32 with 2 bytes", "05000006 00010000", -1, {-1, -1, -1, -1, -1, -1}},
        {"plain attribute of an unknown id", "0a000004", -1, {-1, -1, -1, -1, -1, -1}},
        {"table contents are not looked into",
         "82000010 00017800 ffffffff ffffffff",
         0,
         {-1, -1, 0, -1, -1, -1}},
        {"zero length ends the walk", A_INT32_1 "00000000 " S_OK, 0, {0, -1, -1, -1, 0, -1}},
        {"attribute past the end ends the walk",
         A_INT32_1 "85000040 00017300",
         0,
         {0, -1, -1, -1, 0, -1}},
        {"trailing bytes shorter than a header are ignored",
         A_INT32_1 "0000",
         0,
         {0, -1, -1, -1, 0, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes b = from_hex(c.hex);
        // Ordinals count every attribute walked, including nameless and unwanted ones. In "plain
        // blob attribute is skipped" the int32 is therefore ordinal 1, not 0.
        auto attrs = attrs_of(b);
        blob_attr *tb[kSlots];
        for (auto &t : tb)
            t = (blob_attr *)&b; // garbage that parse must clear
        // This is an EXPECT, so the slots below are compared in failing rows as well, where the
        // slots filled earlier must survive.
        EXPECT_EQ(blobmsg_parse(kPolicy, kSlots, tb, b.data(), (unsigned int)b.len), c.rc);
        for (int i = 0; i < kSlots; i++) {
            SCOPED_TRACE("slot " + std::to_string(i));
            // at() throws on an ordinal beyond the walked list, so a mistyped row fails instead of
            // reading past the vector. c.slots[i] has no such check and relies on the row having
            // kSlots entries.
            const blob_attr *want = c.slots[i] < 0 ? nullptr : attrs.at(c.slots[i]);
            EXPECT_EQ(tb[i], want);
        }
    }
}

// Positional slots as in a method taking an array: int32, string, any.
const blobmsg_policy kArrayPolicy[] = {
    {NULL, BLOBMSG_TYPE_INT32}, {NULL, BLOBMSG_TYPE_STRING}, {NULL, BLOBMSG_TYPE_UNSPEC}};
// Written by hand, so it has to change together with kArrayPolicy and with the three slot values
// in each row below.
constexpr int kArraySlots = 3;

#define B_STR_X "8300000a 00016200 78000000 " // "b" = "x"

// Rows checked against OpenWrt's libubox with the same bytes.
TEST(Blobmsg, ParseArrayTakesTheNextAttributeOfEachSlotsType)
{
    // Slots are served in order and the walk does not go back. With B_STR_X A_INT32_1 S_OK, slot 0
    // passes over the string and takes ordinal 1, then slot 1 takes ordinal 2; the first string is
    // lost to it. Validation is also narrower than in blobmsg_parse: only an attribute that the
    // waiting slot would take is checked, so a string without its NUL ahead of an int32 does no
    // harm.
    const ParseCase cases[] = {
        {"in order", A_INT32_1 B_STR_X X_EMPTY_STR, 0, {0, 1, 2}},
        {"an attribute of another type is passed over", B_STR_X A_INT32_1 S_OK, 0, {1, 2, -1}},
        {"a slot waits past several", B_STR_X S_OK A_INT32_1, 0, {2, -1, -1}},
        {"a second int32 does not fill the string slot", A_INT32_1 A_INT32_2 S_OK, 0, {0, 2, -1}},
        {"names do not matter", A_INT32_1 N_STR, 0, {0, 1, -1}},
        {"a slot that is never filled holds up the rest", N_STR, 0, {-1, -1, -1}},
        {"attributes without a name header take part", "05000008 00000001", 0, {0, -1, -1}},
        {"a malformed attribute of another type is passed over unchecked",
         "8300000a 00017300 4f4b0000 " A_INT32_1,
         0,
         {1, -1, -1}},
        {"a malformed attribute a slot would take fails, earlier slots stay",
         A_INT32_1 "03000004",
         -1,
         {0, -1, -1}},
        {"the any slot checks what it takes", A_INT32_1 B_STR_X "80000002 00000000", -1, {0, 1, -1}},
        {"an int32 of 2 bytes", "05000006 00010000", -1, {-1, -1, -1}},
        {"more attributes than slots", A_INT32_1 B_STR_X S_OK A_INT32_2, 0, {0, 1, 2}},
        {"zero length ends the walk", A_INT32_1 "00000000 " B_STR_X, 0, {0, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes b = from_hex(c.hex);
        auto attrs = attrs_of(b);
        blob_attr *tb[kArraySlots];
        for (auto &t : tb)
            t = (blob_attr *)&b;
        EXPECT_EQ(blobmsg_parse_array(kArrayPolicy, kArraySlots, tb, b.data(), (unsigned int)b.len),
                  c.rc);
        for (int i = 0; i < kArraySlots; i++) {
            SCOPED_TRACE("slot " + std::to_string(i));
            const blob_attr *want = c.slots[i] < 0 ? nullptr : attrs.at(c.slots[i]);
            EXPECT_EQ(tb[i], want);
        }
    }

    // an empty list is no error here, unlike blobmsg_parse
    blob_attr *tb[kArraySlots];
    // tb is uninitialised here, so the null check after the call also shows that the slots are
    // cleared when there is nothing to walk.
    EXPECT_EQ(blobmsg_parse_array(kArrayPolicy, kArraySlots, tb, nullptr, 0), 0);
    EXPECT_EQ(tb[0], nullptr);

    // the integer cast is a blobmsg_parse rule only
    Bytes ints = from_hex(N_INT8 "84000010 00016e00 00000000 00000007");
    const blobmsg_policy cast[] = {{NULL, BLOBMSG_CAST_INT64}};
    // Neither the int8 nor the int64 fills the slot, as the cast value is not treated as "any
    // integer" here. The call still returns 0, because an unfilled slot is no error.
    EXPECT_EQ(blobmsg_parse_array(cast, 1, tb, ints.data(), (unsigned int)ints.len), 0);
    EXPECT_EQ(tb[0], nullptr);
}

TEST(Blobmsg, EmptyListIsInvalidArgumentWithSlotsCleared)
{
    Bytes b = from_hex(A_INT32_1);
    struct {
        const char *label;
        void *data;
        unsigned int len;
    } const cases[] = {
        {"no data, no length", nullptr, 0},
        {"data, no length", b.data(), 0},
        {"no data, a length", nullptr, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        blob_attr *tb[kSlots];
        for (auto &t : tb)
            t = (blob_attr *)&b;
        // -22 is -EINVAL on Linux, distinct from the -1 for malformed data. Either a null pointer
        // or a zero length is enough to get it, and the slots must be cleared before the call
        // returns.
        EXPECT_EQ(blobmsg_parse(kPolicy, kSlots, tb, c.data, c.len), -22);
        for (auto *t : tb)
            EXPECT_EQ(t, nullptr);
    }
}

TEST(Blobmsg, ParseOfARequestBuiltWithTheBuffer)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    blobmsg_add_u32(&b, "a", 7);
    blobmsg_add_string(&b, "s", "text");
    // The cookie returned here must go back to blobmsg_close_table, which completes the table's
    // length. What is added in between becomes the table's content, so "inner" is not a top-level
    // attribute.
    void *t = blobmsg_open_table(&b, "x");
    blobmsg_add_u8(&b, "inner", 1);
    blobmsg_close_table(&b, t);
    blob_attr *tb[kSlots];
    // blob_data and blob_len step over the root's own header, since blobmsg_parse expects the bare
    // list of attributes.
    ASSERT_EQ(blobmsg_parse(kPolicy, kSlots, tb, blob_data(b.head), blob_len(b.head)), 0);
    EXPECT_EQ(blobmsg_get_u32(tb[0]), 7u);
    EXPECT_STREQ(blobmsg_get_string(tb[1]), "text");
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(blobmsg_type(tb[2]), BLOBMSG_TYPE_TABLE);
    // The result is the number of elements, 1 here, if each has the given type, and -1 if one does
    // not, as the STRING check on the next line shows.
    EXPECT_EQ(blobmsg_check_array(tb[2], BLOBMSG_TYPE_INT8), 1);
    EXPECT_EQ(blobmsg_check_array(tb[2], BLOBMSG_TYPE_STRING), -1);

    blob_attr *cur;
    size_t rem;
    int n = 0;
    blobmsg_for_each_attr(cur, tb[2], rem)
    {
        EXPECT_STREQ(blobmsg_name(cur), "inner");
        EXPECT_TRUE(blobmsg_get_bool(cur));
        n++;
    }
    EXPECT_EQ(n, 1);
    // tb[2] is read as an argument before the call overwrites tb, so reusing the array works. The
    // table holds only "inner", which no slot names, so slot 0 loses the 7 it had from the first
    // parse.
    EXPECT_EQ(blobmsg_parse_attr(kPolicy, kSlots, tb, tb[2]), 0);
    EXPECT_EQ(tb[0], nullptr);
    // Freed last, because tb and cur point into the buffer's memory.
    blob_buf_free(&b);
}

TEST(Blobmsg, CheckAttrNameRuleAndArrays)
{
    // Three forms of the same int32: with a name, with a name header of length zero, and without
    // the extended bit and so with no name header at all. Requiring a name rejects the last two.
    Bytes named = from_hex(A_INT32_1);
    Bytes unnamed = from_hex("8500000c 00000000 00000001");
    Bytes plain = from_hex("05000008 00000001");
    EXPECT_TRUE(blobmsg_check_attr(named.attr(), true));
    EXPECT_FALSE(blobmsg_check_attr(unnamed.attr(), true));
    EXPECT_TRUE(blobmsg_check_attr(unnamed.attr(), false));
    EXPECT_TRUE(blobmsg_check_attr(plain.attr(), false));
    EXPECT_FALSE(blobmsg_check_attr(plain.attr(), true));
    // The attribute is 12 bytes long, so a limit of 11 cuts off its last value byte.
    EXPECT_FALSE(blobmsg_check_attr_len(named.attr(), false, 11));

    // table with an unnamed child is invalid, an array with one is fine
    Bytes table = from_hex("82000014 00017400 8500000c 00000000 00000001");
    // These bytes differ from the table's only in the type id, 1 instead of 2, so the different
    // results come from the container type alone.
    Bytes array = from_hex("81000014 00017400 8500000c 00000000 00000001");
    EXPECT_EQ(blobmsg_check_array(table.attr(), BLOBMSG_TYPE_UNSPEC), -1);
    EXPECT_EQ(blobmsg_check_array(array.attr(), BLOBMSG_TYPE_INT32), 1);
    EXPECT_TRUE(blobmsg_check_attr_list(array.attr(), BLOBMSG_TYPE_UNSPEC));
    EXPECT_FALSE(blobmsg_check_attr_list(named.attr(), BLOBMSG_TYPE_UNSPEC));
    EXPECT_TRUE(blobmsg_check_attr_list_len(array.attr(), BLOBMSG_TYPE_INT32, array.len));
    EXPECT_FALSE(blobmsg_check_attr_list_len(array.attr(), BLOBMSG_TYPE_INT32, array.len - 1));
    EXPECT_FALSE(blobmsg_check_attr_list_len(array.attr(), BLOBMSG_TYPE_STRING, array.len));

    const blobmsg_policy pos[2] = {{NULL, BLOBMSG_TYPE_INT32}, {NULL, BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    // blobmsg_data skips both the header and the name "t", leaving the single unnamed int32. It
    // fills the first slot and nothing is left for the second.
    EXPECT_EQ(blobmsg_parse_array(pos, 2, tb, blobmsg_data(array.attr()),
                                  (unsigned int)blobmsg_data_len(array.attr())),
              0);
    EXPECT_NE(tb[0], nullptr);
    EXPECT_EQ(tb[1], nullptr);
}

// Rows checked against OpenWrt's libubox with the same bytes: an element
// without a name header is judged by its id and whole payload.
TEST(Blobmsg, CheckArrayLooksAtEveryElementsValue)
{
    // One bad element fails the whole container: in "an unterminated string in an array" the first
    // string is good, but the second has length 9 and thus a single byte, 62, with no NUL counted,
    // so the result is -1 and not 1.
    const struct {
        const char *label;
        const char *hex;
        int any;    // blobmsg_check_array(attr, UNSPEC)
        int string; // blobmsg_check_array(attr, STRING)
    } cases[] = {
        {"array of strings", "81000024 00046c69 73740000 8300000a 00000000 61000000 8300000a 00000000 62000000", 2, 2},
        {"an unterminated string in an array",
         "81000024 00046c69 73740000 8300000a 00000000 61000000 83000009 00000000 62000000", -1, -1},
        {"a plain string element", "81000010 00016c00 03000006 61000000", 1, 1},
        {"a plain string element without its NUL", "81000010 00016c00 03000005 61000000", -1, -1},
        {"a plain int32 of 2 bytes", "81000010 00016c00 05000006 00010000", -1, -1},
        {"a table child must be named", "82000014 00017400 8300000a 00000000 76000000", -1, -1},
        {"a named table child", "82000014 00017400 8300000a 00016b00 76000000", 1, 1},
        {"an empty array", "81000008 00016c00", 0, 0},
        {"a plain empty array", "01000004", 0, 0},
        {"not a container", "8300000a 00016200 78000000", -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes b = from_hex(c.hex);
        EXPECT_EQ(blobmsg_check_array(b.attr(), BLOBMSG_TYPE_UNSPEC), c.any);
        EXPECT_EQ(blobmsg_check_array_len(b.attr(), BLOBMSG_TYPE_STRING, b.len), c.string);
        // The list check gives only yes or no. An empty array counts 0 elements and is still
        // valid, hence the comparison with >= 0.
        EXPECT_EQ(blobmsg_check_attr_list_len(b.attr(), BLOBMSG_TYPE_UNSPEC, b.len), c.any >= 0);
    }
}

TEST(Blobmsg, GettersAndCasts)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    // The values have their top bit set so that signed and unsigned reads differ: 200 as an int8
    // is 200 - 256 = -56, and 0xfffe as an int16 is -2. The unsigned cast keeps 200 and 0xfffe.
    blobmsg_add_u8(&b, "i8", 200);
    blobmsg_add_u16(&b, "i16", 0xfffe);
    blobmsg_add_u32(&b, "i32", 0xfffffffd);
    blobmsg_add_u64(&b, "i64", 0xfffffffffffffffcull);
    blobmsg_add_double(&b, "d", -2.25);
    blobmsg_add_string(&b, "s", "v");
    const blobmsg_policy pol[6] = {{"i8", BLOBMSG_TYPE_INT8},   {"i16", BLOBMSG_TYPE_INT16},
                                   {"i32", BLOBMSG_TYPE_INT32}, {"i64", BLOBMSG_TYPE_INT64},
                                   {"d", BLOBMSG_TYPE_DOUBLE},  {"s", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[6];
    ASSERT_EQ(blobmsg_parse(pol, 6, tb, blob_data(b.head), blob_len(b.head)), 0);
    EXPECT_EQ(blobmsg_get_u8(tb[0]), 200);
    EXPECT_EQ(blobmsg_cast_s64(tb[0]), -56);
    EXPECT_EQ(blobmsg_cast_u64(tb[0]), 200u);
    EXPECT_EQ(blobmsg_cast_s64(tb[1]), -2);
    EXPECT_EQ(blobmsg_cast_u64(tb[1]), 0xfffeu);
    EXPECT_EQ(blobmsg_cast_s64(tb[2]), -3);
    EXPECT_EQ(blobmsg_cast_s64(tb[3]), -4);
    // A string has no integer value and casts to 0, so a caller that must tell this from a real 0
    // has to look at the type first.
    EXPECT_EQ(blobmsg_cast_s64(tb[5]), 0);
    EXPECT_EQ(blobmsg_get_double(tb[4]), -2.25);
    EXPECT_STREQ(blobmsg_name(tb[4]), "d");
    // The length includes the terminating NUL: one byte for "v" and one for the NUL.
    EXPECT_EQ(blobmsg_data_len(tb[5]), 2u);
    EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
    blob_buf_free(&b);
}

} // namespace
