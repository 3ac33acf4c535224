// Wire format of blob and blobmsg attributes as the gateway's library
// writes them, and the behaviour of struct blob_buf.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ubox_test_util.h"

extern "C" {
#include <platform_fault.h>
}

using ubox_test::attr_hex;
using ubox_test::norm_hex;

namespace
{

// One attribute or group to write and its expected bytes. The hex is grouped by four bytes for
// reading, and norm_hex brings it into the form that attr_hex returns.
struct WireCase {
    const char *label;
    std::function<void(blob_buf *)> write;
    // true: compare the whole root; false: only its first child
    bool whole_root;
    const char *hex;
};

TEST(Blob, WireVectorsMatchTheGatewayLibrary)
{
    // An attribute starts with a type byte, whose top bit marks a named one, and a 24-bit length.
    // For data=OK the length is 15: 4 header bytes, 8 for the name (2 length bytes, "data" and a
    // zero, padded from 7) and 3 for "OK" with its zero. The last padding byte is not in that 15,
    // but the root counts it: 4 + 16 = 20, or 14 hex.
    const WireCase cases[] = {
        {"root + u32 error=0", [](blob_buf *b) { blobmsg_add_u32(b, "error", 0); }, true,
         "00000014 85000010 00056572 726f7200 00000000"},
        {"root + string data=OK", [](blob_buf *b) { blobmsg_add_string(b, "data", "OK"); }, true,
         "00000014 8300000f 00046461 74610000 4f4b0000"},
        {"u8 b=1", [](blob_buf *b) { blobmsg_add_u8(b, "b", 1); }, false,
         "87000009 00016200 01000000"},
        {"u16 h=0x1234", [](blob_buf *b) { blobmsg_add_u16(b, "h", 0x1234); }, false,
         "8600000a 00016800 12340000"},
        {"double d=1.5", [](blob_buf *b) { blobmsg_add_double(b, "d", 1.5); }, false,
         "88000010 00016400 3ff80000 00000000"},
        {"array element u32 1",
         [](blob_buf *b) {
             void *c = blobmsg_open_array(b, "a");
             // Array elements have no name, yet the name header is still written: two zero length
             // bytes and a terminating zero, padded to 4. The element is thus 4 + 4 + 4 = 12 bytes
             // long.
             blobmsg_add_u32(b, NULL, 1);
             blobmsg_close_array(b, c);
         },
         false, "81000014 00016100 8500000c 00000000 00000001"},
        {"table t {u32 x=7}",
         [](blob_buf *b) {
             void *c = blobmsg_open_table(b, "t");
             blobmsg_add_u32(b, "x", 7);
             blobmsg_close_table(b, c);
         },
         false, "82000014 00017400 8500000c 00017800 00000007"},
        {"null n", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "n", NULL, 0); },
         false, "80000008 00016e00"},
        {"u64 and negative u32",
         [](blob_buf *b) {
             blobmsg_add_u64(b, "q", 0x0102030405060708ull);
             // Negative numbers travel as their two's complement, so -2 becomes fffffffe.
             blobmsg_add_u32(b, "m", (uint32_t)-2);
         },
         true, "00000020 84000010 00017100 01020304 05060708 8500000c 00016d00 fffffffe"},
        {"NULL name is stored as an empty name",
         [](blob_buf *b) { blobmsg_add_string(b, NULL, "x"); }, false,
         "8300000a 00000000 78000000"},
        {"name of 2 bytes pads header to 8", [](blob_buf *b) { blobmsg_add_u8(b, "ab", 0); }, false,
         "8700000d 00026162 00000000 00000000"},
        {"blob_put_u32 is a plain attribute", [](blob_buf *b) { blob_put_u32(b, 3, 0xa0b0c0d0); },
         true, "0000000c 03000008 a0b0c0d0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        blob_buf b = {};
        ASSERT_EQ(blob_buf_init(&b, 0), 0);
        c.write(&b);
        // The data of the root begins with its first child, so rows that leave out the root
        // compare that child alone.
        blob_attr *a = c.whole_root ? b.head : (blob_attr *)blob_data(b.head);
        EXPECT_EQ(attr_hex(a), norm_hex(c.hex));
        blob_buf_free(&b);
    }
}

TEST(Blob, ArrayElementHasEmptyName)
{
    // the fact sheet's "array element u32 1" row alone
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    void *c = blobmsg_open_array(&b, "a");
    blobmsg_add_u32(&b, NULL, 1);
    blobmsg_close_array(&b, c);
    blob_attr *arr = (blob_attr *)blob_data(b.head);
    // blobmsg_data skips the array's own name, so it points straight at the first element.
    EXPECT_EQ(attr_hex((blob_attr *)blobmsg_data(arr)), norm_hex("8500000c 00000000 00000001"));
    blob_buf_free(&b);
}

TEST(Blob, RootIdAndBlobmsgBufInit)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    EXPECT_EQ(attr_hex(b.head), "00000004");
    // Starts again on the same buffer without freeing it. The root now has type 2, the table type,
    // but not the top bit, so it carries no name.
    ASSERT_EQ(blobmsg_buf_init(&b), 0);
    EXPECT_EQ(attr_hex(b.head), "02000004");
    EXPECT_FALSE(blob_is_extended(b.head));
    blob_buf_free(&b);
}

TEST(Blob, PaddingIsZeroEvenWhenTheBufferIsReused)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    // Fills the buffer with non-zero bytes. If the library did not clear its padding, these would
    // show up in the second message.
    blobmsg_add_string(&b, "garbage", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    void *mem = b.buf;
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    EXPECT_EQ(b.buf, mem) << "init reuses the allocation";
    blobmsg_add_u8(&b, "b", 1);
    // The three zero bytes after the value 01 are padding and lie where the first message had
    // text.
    EXPECT_EQ(attr_hex(b.head), norm_hex("00000010 87000009 00016200 01000000"));
    blob_buf_free(&b);
}

TEST(Blob, GrowsInWholeStepsAndKeepsCookiesAcrossMoves)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    EXPECT_EQ(b.buflen, 256);
    // The cookie is taken before the 1000-byte string outgrows the first 256 bytes. Closing the
    // table must still work when growing has moved the buffer.
    void *t = blobmsg_open_table(&b, "t");
    std::string big(1000, 'x');
    blobmsg_add_string(&b, "s", big.c_str());
    blobmsg_close_table(&b, t);
    EXPECT_EQ(b.buflen % 256, 0);
    EXPECT_GE(b.buflen, (int)blob_pad_len(b.head));

    blob_attr *tbl = (blob_attr *)blob_data(b.head);
    // The root holds its 4 header bytes and the padded table, so this shows that closing wrote the
    // final length of the table.
    EXPECT_EQ(blob_raw_len(b.head), 4 + blob_pad_len(tbl));
    blob_attr *s = (blob_attr *)blobmsg_data(tbl);
    EXPECT_STREQ(blobmsg_get_string(s), big.c_str());
    EXPECT_EQ(blobmsg_check_array(tbl, BLOBMSG_TYPE_UNSPEC), 1);
    blob_buf_free(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.head, nullptr);
    EXPECT_EQ(b.buflen, 0);
    blob_buf_free(&b); // a second free is harmless
}

TEST(Blob, FailedGrowthIsReportedAndLeavesTheBufferUsable)
{
    blob_buf b = {};
    platform_fault_set("blob_buf_init", 0, 1);
    EXPECT_EQ(blob_buf_init(&b, 0), -ENOMEM);
    platform_fault_clear();

    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    blobmsg_add_u8(&b, "b", 1);
    // A snapshot of the message before the failures; comparing with it later shows that no failed
    // call left a partial attribute or a changed length behind.
    std::string before = attr_hex(b.head);
    // Unlike the 1 used above, -1 keeps the switch failing through all the calls that follow until
    // it is cleared.
    platform_fault_set("blob_buf_grow", 0, -1);
    // 600 bytes do not fit into the first step of 256, so the calls below have to grow the buffer.
    // The 300-character name serves the same purpose.
    std::string big(600, 'x');
    EXPECT_EQ(blobmsg_add_string(&b, "s", big.c_str()), -1);
    EXPECT_EQ(blobmsg_open_table(&b, std::string(300, 'n').c_str()), nullptr);
    blobmsg_close_table(&b, nullptr); // closing a failed open changes nothing
    EXPECT_EQ(blobmsg_alloc_string_buffer(&b, "p", 1000), nullptr);
    EXPECT_EQ(blobmsg_printf(&b, "p", "%s", big.c_str()), -1);
    platform_fault_clear();
    EXPECT_EQ(attr_hex(b.head), before);
    EXPECT_EQ(blobmsg_add_string(&b, "s", big.c_str()), 0);
    blob_buf_free(&b);
}

TEST(Blob, RefusesToGrowPastTheLengthField)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    EXPECT_EQ(blob_put(&b, 1, NULL, BLOB_ATTR_LEN_MASK), nullptr);
    // The attribute itself would just fit: 4 header bytes, 4 for the name and the mask minus 8
    // give exactly the largest length. It is refused because the root around it would need 4 bytes
    // more than its length field can hold.
    EXPECT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_STRING, "s", NULL, BLOB_ATTR_LEN_MASK - 8), -1);
    EXPECT_EQ(std::string(attr_hex(b.head)), "00000004");
    blob_buf_free(&b);
}

TEST(Blob, StringBufferAndPrintf)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    char *p = (char *)blobmsg_alloc_string_buffer(&b, "data", 10);
    ASSERT_NE(p, nullptr);
    strcpy(p, "OK");
    // The final length comes from the text, not from the 10 bytes reserved: "OK" and its zero give
    // 4 + 8 + 3 = 15, or 0f.
    blobmsg_add_string_buffer(&b);
    EXPECT_EQ(attr_hex(b.head), norm_hex("00000014 8300000f 00046461 74610000 4f4b0000"));

    p = (char *)blobmsg_alloc_string_buffer(&b, "long", 2);
    // The buffer may move when it grows, so the pointer from the first allocation must be replaced
    // by the returned one.
    p = (char *)blobmsg_realloc_string_buffer(&b, 3000);
    ASSERT_NE(p, nullptr);
    memset(p, 'y', 2999);
    p[2999] = 0;
    blobmsg_add_string_buffer(&b);
    // Returns the number of characters as printf does, here 4 for "42-x", without the terminating
    // zero.
    EXPECT_EQ(blobmsg_printf(&b, "n", "%d-%s", 42, "x"), 4);

    blob_attr *tb[3];
    const blobmsg_policy pol[3] = {
        {"data", BLOBMSG_TYPE_STRING}, {"long", BLOBMSG_TYPE_STRING}, {"n", BLOBMSG_TYPE_STRING}};
    ASSERT_EQ(blobmsg_parse(pol, 3, tb, blob_data(b.head), blob_len(b.head)), 0);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "OK");
    EXPECT_EQ(strlen(blobmsg_get_string(tb[1])), 2999u);
    EXPECT_STREQ(blobmsg_get_string(tb[2]), "42-x");
    blob_buf_free(&b);
}

TEST(Blob, ParseByIdLastWinsAndInfoFilters)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    blob_put_u32(&b, 1, 10);
    blob_put_u32(&b, 1, 11);
    blob_put_u16(&b, 2, 5); // wrong size for INT32: skipped
    blob_put_string(&b, 3, "s");
    blob_put_u8(&b, 9, 1); // id beyond max: ignored
    // Indexed by attribute id, so entry 0 stands for an id that is not used here.
    const blob_attr_info info[4] = {{},
                                    {BLOB_ATTR_INT32, 0, 0, NULL},
                                    {BLOB_ATTR_INT32, 0, 0, NULL},
                                    {BLOB_ATTR_STRING, 0, 0, NULL}};
    blob_attr *tb[4];
    // Counts filled slots, not accepted attributes: id 1 occurs twice but fills one slot, and id 3
    // fills the other.
    EXPECT_EQ(blob_parse(b.head, tb, info, 4), 2);
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(blob_get_u32(tb[1]), 11u);
    EXPECT_EQ(tb[2], nullptr);
    EXPECT_STREQ(blob_get_string(tb[3]), "s");

    // an attribute whose raw length is below the header's is passed over
    // (its length would wrap), the walk goes on past its 4 padded bytes
    ubox_test::Bytes shorts = ubox_test::from_hex("00000014 03000002 03000001 05000008 00000007");
    // Nothing is found: the two attributes with id 3 claim lengths 2 and 1, less than the 4-byte
    // header, and id 5 lies beyond the four slots. With six slots, as below, the walk reaches id 5
    // and its value 7.
    EXPECT_EQ(blob_parse_untrusted(shorts.attr(), shorts.len, tb, info, 4), 0);
    EXPECT_EQ(tb[3], nullptr);
    const blob_attr_info by_id[6] = {{}, {}, {}, {BLOB_ATTR_STRING, 0, 0, NULL}, {},
                                     {BLOB_ATTR_INT32, 0, 0, NULL}};
    blob_attr *tb6[6];
    EXPECT_EQ(blob_parse_untrusted(shorts.attr(), shorts.len, tb6, by_id, 6), 1);
    EXPECT_EQ(tb6[3], nullptr);
    ASSERT_NE(tb6[5], nullptr);
    EXPECT_EQ(blob_get_u32(tb6[5]), 7u);
    // Without an info table no type is checked, but the short attributes are still left out.
    EXPECT_EQ(blob_parse_untrusted(shorts.attr(), shorts.len, tb6, NULL, 6), 1);
    EXPECT_EQ(tb6[3], nullptr);

    // an untrusted length shorter than the root yields nothing
    EXPECT_EQ(blob_parse_untrusted(b.head, blob_raw_len(b.head) - 1, tb, info, 4), 0);
    EXPECT_EQ(blob_parse_untrusted(b.head, blob_raw_len(b.head), tb, info, 4), 2);

    blob_attr *copy = blob_memdup(b.head);
    EXPECT_TRUE(blob_attr_equal(copy, b.head));
    // The copy is a separate allocation owned by the caller and is not released with the buffer.
    free(copy);
    blob_buf_free(&b);
}

TEST(Blob, ForEachWalksChildrenAndStopsAtShortRest)
{
    blob_buf b = {};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    blob_put_u8(&b, 1, 1);
    blob_put_u8(&b, 2, 2);
    blob_attr *pos;
    size_t rem;
    int seen = 0;
    blob_for_each_attr(pos, b.head, rem) seen += (int)blob_id(pos);
    // The sum of the ids 1 and 2, so it shows that both were visited and not just how many.
    EXPECT_EQ(seen, 3);

    // a list whose last attribute is cut short ends before it
    rem = blob_len(b.head) - 1;
    seen = 0;
    __blob_for_each_attr(pos, blob_data(b.head), rem) seen++;
    // Each attribute takes 5 bytes, padded to 8, so the list has 16. With 15 the first fits and
    // leaves 7, too few for the second.
    EXPECT_EQ(seen, 1);
    blob_buf_free(&b);
}

} // namespace
