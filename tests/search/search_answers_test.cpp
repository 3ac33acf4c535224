// The secondary search on the answers real meters give: meters whose read
// has no long header are named and skipped, real telegrams are read whole,
// meters sharing an ident are told apart by the letters A to E behind it,
// and what the digits cannot split is named in the outcome.
#include <vector>

#include "mbus_test_util.h"
#include "search_fixture.h"
#include "support/masks.h"

namespace
{

using Rows = std::vector<FoundRow>;
using Lines = std::vector<std::string>;
using Masks = std::vector<std::string>;

constexpr const char *collision_line =
    "<0>collision, more than one device matching, restrict the search mask further";
constexpr const char *unsplit =
    "meters that the digits 0 to E do not tell apart (compared per field, or an F in their "
    "address)";

std::string found(const std::string &address, int primary, const std::string &mask)
{
    return "<0>Found a device on secondary address " + address +
           " [primary address: " + std::to_string(primary) + "] [using address mask " + mask + "]";
}

std::string rsp(uint8_t c, uint8_t a, uint8_t ci, std::vector<uint8_t> data)
{
    return " rsp=" + hex_run(long_frame(c, a, ci, data));
}

class SearchAnswers : public SearchFixture
{
};

} // namespace

// An odd meter between two ordinary ones: both are found, the search goes on
// with the next digit, and the odd one is named with its mask and why.
TEST_F(SearchAnswers, UnreadableMeterIsNamedAndSkipped)
{
    struct Case {
        const char *label;
        std::string odd; // options of the meter 22222222
        const char *why;
    } cases[] = {
        {"fixed structure", "ci=73",
         "answers without a long header (fixed structure, CI 73h, ident 22222222)"},
        {"fixed structure, MSB first", "ci=77",
         "answers without a long header (fixed structure, CI 77h, ident 22222222)"},
        {"short header", "ci=7A", "answers without a long header (CI 7Ah)"},
        {"no header", "ci=78", "answers without a long header (CI 78h)"},
        {"acknowledges, never answers the read", "read=no",
         "acknowledges the selection but does not answer the read"},
        {"a short frame for an answer",
         "rsp=100802"
         "0A16",
         "answers the read with a frame that is no RSP_UD"},
        {"a long header cut short", rsp(0x08, 2, 0x72, {0x22, 0x22, 0x22, 0x22}),
         "answers with a long header cut short (CI 72h, 4 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        start("meter primary=1 secondary=1111111124400107\n"
              "meter primary=2 secondary=2222222224400107 " +
              c.odd +
              "\n"
              "meter primary=3 secondary=3333333324400107\n");
        EXPECT_EQ(search("FFFFFFFFFFFFFFFF"), 0);
        EXPECT_EQ(probes_, digits_at("FFFFFFFFFFFFFFFF", 0));
        EXPECT_EQ(found_rows(),
                  (Rows{{1, "1111111124400107", 0}, {3, "3333333324400107", 0}}));
        EXPECT_EQ(
            lines_,
            (Lines{"<1>Starting secondary scan", found("1111111124400107", 1, "FFFFFFFFFFFFFFFF"),
                   "<3>Failed to probe secondary address [FFFFFFFFFFFFFFFF].",
                   found("3333333324400107", 3, "FFFFFFFFFFFFFFFF"), "<1>Ended secondary scan"}));
        EXPECT_EQ(gaps(), (Gaps{{"2FFFFFFFFFFFFFFF", c.why}}));
        next_row();
    }
}

TEST_F(SearchAnswers, UnreadableMeterInADescentCountsAsOne)
{
    start("meter primary=1 secondary=5555555124400107\n"
          "meter primary=2 secondary=5555555224400107 ci=73\n");
    EXPECT_EQ(search("555555FFFFFFFFFF"), 0);
    // Its collision needs no repeat: the narrowing met two meters.
    EXPECT_EQ(probes_,
              join({digits_at("555555FFFFFFFFFF", 6, '0', '5'), digits_at("5555555FFFFFFFFF", 7),
                    digits_at("555555FFFFFFFFFF", 6, '6', '9')}));
    EXPECT_EQ(found_rows(), (Rows{{1, "5555555124400107", 0}}));
    EXPECT_EQ(gaps(), (Gaps{{"55555552FFFFFFFF",
                             "answers without a long header (fixed structure, CI 73h, ident "
                             "55555552)"}}));
}

// Telegrams as meters send them: the ACD and DFC bits in the C field, an
// answer from address 253, the longest frame, fields MSB first.
TEST_F(SearchAnswers, RealTelegramsAreReadWhole)
{
    std::vector<uint8_t> longest = long_header("3333333324400107");
    longest.push_back(0x0F); // manufacturer-specific data up to L = FF
    longest.resize(252, 0x5A);
    start("meter primary=1 secondary=11111111C5140007" +
          rsp(0x28, 1, 0x72, long_header("11111111C5140007")) +
          "\n"
          "meter primary=0 secondary=222222222D2C1B04" +
          rsp(0x08, 0xFD, 0x72, long_header("222222222D2C1B04")) +
          "\n"
          "meter primary=3 secondary=3333333324400107" +
          rsp(0x08, 3, 0x72, longest) +
          "\n"
          "meter primary=4 secondary=44444444B5151002" +
          rsp(0x38, 4, 0x76,
              {0x44, 0x44, 0x44, 0x44, 0x15, 0xB5, 0x10, 0x02, 0x01, 0x00, 0x00, 0x00}) +
          "\n");
    EXPECT_EQ(search("FFFFFFFFFFFFFFFF"), 0);
    EXPECT_EQ(probes_.size(), 10u);
    EXPECT_EQ(found_rows(), (Rows{{1, "11111111C5140007", 0},
                                  {253, "222222222D2C1B04", 0},
                                  {3, "3333333324400107", 0},
                                  {4, "44444444B5151002", 0}}));
    EXPECT_EQ(gaps(), Gaps{});
}

// Two makers and two media behind one ident, all comparing the mask digit by
// digit: the letters behind the ident tell all three apart.
TEST_F(SearchAnswers, MetersSharingAnIdentAreToldApart)
{
    start("meter primary=1 secondary=12345678C5140007\n"
          "meter primary=2 secondary=12345678C5140006\n"
          "meter primary=3 secondary=123456782D2C1B04\n");
    EXPECT_EQ(search("12345678FFFFFFFF"), 0);
    // The caller's mask is probed as it is, then each collision is narrowed
    // down to the medium, with the letters A to E after the digits.
    EXPECT_EQ(probes_, join({{"12345678FFFFFFFF"},
                             narrowing_at("12345678FFFFFFFF", 8, '0', 'C'),
                             narrowing_at("12345678CFFFFFFF", 9, '0', '5'),
                             narrowing_at("12345678C5FFFFFF", 10, '0', '1'),
                             narrowing_at("12345678C51FFFFF", 11, '0', '4'),
                             {"12345678C5140FFF", "12345678C51400FF", "12345678C514000F"},
                             narrowing_at("12345678C514000F", 15),
                             narrowing_at("12345678C51400FF", 14, '1'),
                             narrowing_at("12345678C5140FFF", 13, '1'),
                             narrowing_at("12345678C514FFFF", 12, '1'),
                             narrowing_at("12345678C51FFFFF", 11, '5'),
                             narrowing_at("12345678C5FFFFFF", 10, '2'),
                             narrowing_at("12345678CFFFFFFF", 9, '6'),
                             narrowing_at("12345678FFFFFFFF", 8, 'D')}));
    EXPECT_EQ(found_rows(), (Rows{{3, "123456782D2C1B04", 0},
                                  {2, "12345678C5140006", 0},
                                  {1, "12345678C5140007", 0}}));
    Lines finds;
    for (const std::string &l : lines_)
        if (l.rfind("<0>Found", 0) == 0)
            finds.push_back(l);
    EXPECT_EQ(finds, (Lines{found("123456782D2C1B04", 3, "12345678FFFFFFFF"),
                            found("12345678C5140006", 2, "12345678C514000F"),
                            found("12345678C5140007", 1, "12345678C514000F")}));
    EXPECT_EQ(gaps(), Gaps{});
}

// A collision whose narrowing finds fewer than two meters is probed once
// more; when it collides again it is named, never dropped.
TEST_F(SearchAnswers, CollisionTheDigitsCannotSplitIsNamed)
{
    struct Case {
        const char *label;
        std::string scenario;
        const char *mask;
        Masks probes;
        Rows rows;
        Gaps gaps;
    } cases[] = {
        {"two makers behind one ident, both comparing whole fields",
         "meter primary=1 secondary=12345678C5140007 match=field\n"
         "meter primary=2 secondary=123456782D2C1B04 match=field\n",
         "1234567FFFFFFFFF",
         join({digits_at("1234567FFFFFFFFF", 7, '0', '8'),
               narrowing_at("12345678FFFFFFFF", 8),
               {"12345678FFFFFFFF", "12345679FFFFFFFF"}}),
         {},
         {{"12345678FFFFFFFF", unsplit}}},
        {"one comparing digits, one whole fields: the first found, the rest named",
         "meter primary=1 secondary=12345678C5140007\n"
         "meter primary=2 secondary=123456782D2C1B04 match=field\n",
         "1234567FFFFFFFFF",
         join({digits_at("1234567FFFFFFFFF", 7, '0', '8'),
               narrowing_at("12345678FFFFFFFF", 8),
               {"12345678FFFFFFFF", "12345679FFFFFFFF"}}),
         {{1, "12345678C5140007", 0}},
         {{"12345678FFFFFFFF", unsplit}}},
        {"media 07 and 0F: an F is never tried",
         "meter primary=1 secondary=12345678C5140007\n"
         "meter primary=2 secondary=12345678C514000F\n",
         "12345678C51400FF",
         join({{"12345678C51400FF", "12345678C514000F"},
               narrowing_at("12345678C514000F", 15),
               {"12345678C514000F"},
               narrowing_at("12345678C51400FF", 14, '1')}),
         {{1, "12345678C5140007", 0}},
         {{"12345678C514000F", unsplit}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        start(c.scenario);
        EXPECT_EQ(search(c.mask), 0);
        EXPECT_EQ(probes_, c.probes);
        EXPECT_EQ(found_rows(), c.rows);
        EXPECT_EQ(gaps(), c.gaps);
        EXPECT_EQ(lines_.back(), "<1>Ended secondary scan");
        next_row();
    }
}

// A mask that fixes the ident reaches the manufacturer at once: it is probed
// as it is (its F fields are the standard's wildcards), so a maker whose code
// has letters, and a meter comparing whole fields, are found with one probe.
TEST_F(SearchAnswers, MaskWithAFixedIdentIsProbedAsItIs)
{
    struct Case {
        const char *label;
        std::string scenario;
        const char *mask;
        Rows rows;
    } cases[] = {
        {"a maker whose code starts with C",
         "meter primary=4 secondary=12345678C5140007\n",
         "12345678FFFFFFFF",
         {{4, "12345678C5140007", 0}}},
        {"a meter comparing whole fields",
         "meter primary=4 secondary=12345678C5140007 match=field\n",
         "12345678FFFFFFFF",
         {{4, "12345678C5140007", 0}}},
        {"lower-case wildcards",
         "meter primary=4 secondary=12345678C5140007\n",
         "12345678ffffffff",
         {{4, "12345678C5140007", 0}}},
        {"a fixed maker, the rest wild",
         "meter primary=4 secondary=12345678C5140007\n",
         "12345678C514FFFF",
         {{4, "12345678C5140007", 0}}},
        {"nobody behind the ident",
         "meter primary=4 secondary=22345678C5140007\n",
         "12345678FFFFFFFF",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        start(c.scenario);
        EXPECT_EQ(search(c.mask), 0);
        EXPECT_EQ(probes_, Masks{c.mask});
        EXPECT_EQ(found_rows(), c.rows);
        EXPECT_EQ(gaps(), Gaps{});
        next_row();
    }
}

// Two meters with one whole address: the last position cannot narrow them.
TEST_F(SearchAnswers, OneAddressTwiceIsNamedAtTheLastPosition)
{
    start("meter primary=1 secondary=12345678ABCD0107\n"
          "meter primary=2 secondary=12345678ABCD0107\n");
    EXPECT_EQ(search("F2345678ABCD0107"), 0);
    EXPECT_EQ(found_rows(), Rows{});
    EXPECT_EQ(count_lines(lines_, collision_line), 2);
    EXPECT_EQ(gaps(),
              (Gaps{{"12345678ABCD0107", "more than one meter answers to this whole address"}}));
}
