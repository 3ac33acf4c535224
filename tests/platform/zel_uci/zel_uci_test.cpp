// The option helper over real package files: absent things give the
// default or NULL quietly; values that are no whole number in range give the
// default and one log line at level 3; the package is cached in the context.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <platform_fault.h>
#include <zel_logger.h>
#include <zel_uci.h>

#include "../uci/support.h"
#include "../zel_logger/stderr_capture.h"

namespace {

#ifdef ZEL_UCI_TEST_REAL_UCI
// With the real library, the rows for broken packages and the fault test are skipped; the other
// checks run against either one.
constexpr bool kStandIn = false;
#else
constexpr bool kStandIn = true; // error texts and fault switches of our libuci
#endif

// The package behind most rows below. `blanks` holds a real tab, `newline` a real line break
// within double quotes, and `many` is a list of two entries. Section `other` has its own `num` of
// 5, so a lookup that ignored the section name would return 42 and be noticed.
const char kPackage[] = "config settings 'main'\n"
			"\toption num '42'\n"
			"\toption zero '0'\n"
			"\toption neg '-7'\n"
			"\toption plus '+5'\n"
			"\toption blanks ' 7\t'\n"
			"\toption leading_zero '010'\n"
			"\toption max '2147483647'\n"
			"\toption min '-2147483648'\n"
			"\toption above_max '2147483648'\n"
			"\toption below_min '-2147483649'\n"
			"\toption huge '99999999999999999999999'\n"
			"\toption hex '0x10'\n"
			"\toption word 'abc'\n"
			"\toption trailing '12abc'\n"
			"\toption inner_blank '1 2'\n"
			"\toption fraction '1.5'\n"
			"\toption exponent '1e3'\n"
			"\toption sign_only '-'\n"
			"\toption double_sign '--1'\n"
			"\toption blank_only ' '\n"
			"\toption newline \"4\n2\"\n"
			"\toption long '123456789012345678901234567890123456789012345678901234567890x'\n"
			"\tlist many '1'\n"
			"\tlist many '2'\n"
			"\toption text 'even'\n"
			"config other 'other'\n"
			"\toption num '5'\n";

// One read through ucix_get_option_int: `def` is passed as the default, `expected` is the result.
// Rejected values use the default 3, which a lenient parser would not return by accident: it would
// make 12 of '12abc' or 1 of '1.5'.
struct IntCase {
	const char *label;
	const char *package, *section, *option;
	int def;
	int expected;
	// The exact lines on standard error, without their newlines; an empty list demands silence.
	std::vector<std::string> log;
};

TEST(ZelUci, GetOptionInt)
{
	ConfigDir dir;
	dir.write("pkg", kPackage);
	// `num 1` stands before the bad third line, yet its row expects the default: a package that
	// fails to parse yields no value, not even from its good part.
	dir.write("broken", "config main main\n\toption num 1\nbogus\n");
	// '010' must read as 10, not as octal 8. The smallest int is written as -2147483647 - 1
	// because 2147483648 by itself does not fit an int. In the log a line break appears as '?',
	// and the long value stops after 40 characters followed by dots.
	const IntCase cases[] = {
		{"plain number", "pkg", "main", "num", -1, 42, {}},
		{"zero is a value, not absent", "pkg", "main", "zero", -1, 0, {}},
		{"negative", "pkg", "main", "neg", 0, -7, {}},
		{"plus sign", "pkg", "main", "plus", 0, 5, {}},
		{"blanks around the number", "pkg", "main", "blanks", 0, 7, {}},
		{"leading zero is decimal", "pkg", "main", "leading_zero", 0, 10, {}},
		{"largest int", "pkg", "main", "max", 0, 2147483647, {}},
		{"smallest int", "pkg", "main", "min", 0, -2147483647 - 1, {}},
		{"other section", "pkg", "other", "num", 0, 5, {}},
		{"missing option", "pkg", "main", "nope", 2400, 2400, {}},
		{"missing section", "pkg", "none", "num", 2400, 2400, {}},
		{"missing package", "nopkg", "main", "num", 2400, 2400, {}},
		{"one above the largest int", "pkg", "main", "above_max", 3, 3,
		 {"<3>Ignoring pkg.main.above_max: '2147483648' is out of range"}},
		{"one below the smallest int", "pkg", "main", "below_min", 3, 3,
		 {"<3>Ignoring pkg.main.below_min: '-2147483649' is out of range"}},
		{"far out of range", "pkg", "main", "huge", 3, 3,
		 {"<3>Ignoring pkg.main.huge: '99999999999999999999999' is out of range"}},
		{"hex is not decimal", "pkg", "main", "hex", 3, 3,
		 {"<3>Ignoring pkg.main.hex: '0x10' is not a whole number"}},
		{"word", "pkg", "main", "word", 3, 3,
		 {"<3>Ignoring pkg.main.word: 'abc' is not a whole number"}},
		{"number then text", "pkg", "main", "trailing", 3, 3,
		 {"<3>Ignoring pkg.main.trailing: '12abc' is not a whole number"}},
		{"two numbers", "pkg", "main", "inner_blank", 3, 3,
		 {"<3>Ignoring pkg.main.inner_blank: '1 2' is not a whole number"}},
		{"fraction", "pkg", "main", "fraction", 3, 3,
		 {"<3>Ignoring pkg.main.fraction: '1.5' is not a whole number"}},
		{"exponent", "pkg", "main", "exponent", 3, 3,
		 {"<3>Ignoring pkg.main.exponent: '1e3' is not a whole number"}},
		{"sign only", "pkg", "main", "sign_only", 3, 3,
		 {"<3>Ignoring pkg.main.sign_only: '-' is not a whole number"}},
		{"two signs", "pkg", "main", "double_sign", 3, 3,
		 {"<3>Ignoring pkg.main.double_sign: '--1' is not a whole number"}},
		{"blank only", "pkg", "main", "blank_only", 3, 3,
		 {"<3>Ignoring pkg.main.blank_only: ' ' is not a whole number"}},
		{"line break stays inside the log line", "pkg", "main", "newline", 3, 3,
		 {"<3>Ignoring pkg.main.newline: '4?2' is not a whole number"}},
		{"long value is cut in the log", "pkg", "main", "long", 3, 3,
		 {"<3>Ignoring pkg.main.long: '1234567890123456789012345678901234567890...' is not a "
		  "whole number"}},
		{"list", "pkg", "main", "many", 3, 3,
		 {"<3>Ignoring pkg.main.many: a list where one value is expected"}},
		{"package with a syntax error", "broken", "main", "num", 3, 3,
		 {"<3>Failed to read uci option broken.main.num: Parse error (unknown keyword) at "
		  "line 3, byte 1"}},
	};
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_uci_test");
	StderrCapture err;
	for (const IntCase &c : cases) {
		SCOPED_TRACE(c.label);
		// This row compares the exact parse error text of our own libuci.
		if (!kStandIn && !strcmp(c.package, "broken"))
			continue;
		// A new context for each row makes the package load again, so no row profits from a
		// package that an earlier one cached.
		Context ctx = context_in(dir);
		EXPECT_EQ(ucix_get_option_int(ctx.get(), c.package, c.section, c.option, c.def),
			  c.expected);
		// lines() also empties the capture, so the next row starts with none of this one's output.
		EXPECT_EQ(err.lines(), c.log);
	}
}

// One read through ucix_get_option. `option` may be null, which asks for the section's type, and
// `package` may be null, which is refused as a missing argument.
struct TextCase {
	const char *label;
	const char *package, *section, *option;
	const char *expected; // nullptr: none
	std::vector<std::string> log;
};

TEST(ZelUci, GetOption)
{
	ConfigDir dir;
	dir.write("pkg", kPackage);
	dir.write("broken", "config main main\n\toption text 'unterminated\n");
	const TextCase cases[] = {
		{"text", "pkg", "main", "text", "even", {}},
		{"number as text", "pkg", "main", "num", "42", {}},
		{"missing option", "pkg", "main", "nope", nullptr, {}},
		{"missing section", "pkg", "none", "text", nullptr, {}},
		{"missing package", "nopkg", "main", "text", nullptr, {}},
		{"list", "pkg", "main", "many", nullptr,
		 {"<3>Ignoring pkg.main.many: a list where one value is expected"}},
		{"package with a syntax error", "broken", "main", "text", nullptr,
		 {"<3>Failed to read uci option broken.main.text: Parse error (unterminated ') at "
		  "line 2, byte 14"}},
		{"section type", "pkg", "main", nullptr, "settings", {}},
		{"type of a missing section", "pkg", "none", nullptr, nullptr, {}},
		{"no package name", nullptr, "main", "text", nullptr,
		 {"<3>Failed to read uci option: missing argument"}},
	};
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_uci_test");
	StderrCapture err;
	for (const TextCase &c : cases) {
		SCOPED_TRACE(c.label);
		// The last row has no package name, so the pointer is tested before strcmp reads it.
		if (!kStandIn && c.package && !strcmp(c.package, "broken"))
			continue;
		Context ctx = context_in(dir);
		const char *got = ucix_get_option(ctx.get(), c.package, c.section, c.option);
		if (c.expected) {
			EXPECT_STREQ(got, c.expected);
		} else {
			EXPECT_EQ(got, nullptr);
		}
		EXPECT_EQ(err.lines(), c.log);
	}
	const std::vector<std::string> missing{"<3>Failed to read uci option: missing argument"};
	// Without a context the caller still gets its default, here 9, and the same log line as for a
	// missing name.
	EXPECT_EQ(ucix_get_option_int(nullptr, "pkg", "main", "num", 9), 9);
	EXPECT_EQ(err.lines(), missing);
	Context ctx = context_in(dir);
	// Unlike ucix_get_option, which answers a null option with the section type, the integer form
	// treats it as a missing argument.
	EXPECT_EQ(ucix_get_option_int(ctx.get(), "pkg", "main", nullptr, 9), 9);
	EXPECT_EQ(err.lines(), missing);
}

TEST(ZelUci, LoadsOnFirstUseAndCachesInTheContext)
{
	ConfigDir dir;
	dir.write("pkg", kPackage);
	Context ctx = context_in(dir);
	// Shows that making the context loads nothing, so the package found further down was put there
	// by the helper.
	EXPECT_EQ(uci_lookup_package(ctx.get(), "pkg"), nullptr);
	const char *text = ucix_get_option(ctx.get(), "pkg", "main", "text");
	// Fatal on failure, because `text` is used again below.
	ASSERT_STREQ(text, "even");
	EXPECT_NE(uci_lookup_package(ctx.get(), "pkg"), nullptr) << "loaded into the caller's context";

	// later reads use the cached package: a changed file shows only in a new context
	dir.write("pkg", "config main main\n\toption text 'odd'\n\toption num 7\n");
	// The file now says 7; 42 can only come from the cached package.
	EXPECT_EQ(ucix_get_option_int(ctx.get(), "pkg", "main", "num", 0), 42);
	// Loads a second package into the same context, to show that this leaves the text of the first
	// one in place.
	dir.write("other", "config x x\n");
	EXPECT_EQ(ucix_get_option(ctx.get(), "other", "x", "y"), nullptr);
	EXPECT_STREQ(text, "even") << "the text lives as long as the context";
	// Compares addresses, not characters: a repeated read must hand out the same string, not a new
	// copy.
	EXPECT_EQ(ucix_get_option(ctx.get(), "pkg", "main", "text"), text);

	Context fresh = context_in(dir);
	EXPECT_STREQ(ucix_get_option(fresh.get(), "pkg", "main", "text"), "odd");
	EXPECT_EQ(ucix_get_option_int(fresh.get(), "pkg", "main", "num", 0), 7);
}

struct FaultCase {
	const char *label;
	// Name of the library call that platform_fault_set makes fail.
	const char *call;
	std::vector<std::string> log;
};

TEST(ZelUci, FailuresBelowGiveTheDefaultAndALogLine)
{
	if (!kStandIn)
		GTEST_SKIP() << "no fault switches in the real libuci";
	ConfigDir dir;
	dir.write("pkg", kPackage);
	const FaultCase cases[] = {
		{"package load fails", "uci_load",
		 {"<3>Failed to read uci option pkg.main.num: I/O error"}},
		{"lookup fails", "uci_lookup_ptr",
		 {"<3>Failed to read uci option pkg.main.num: Out of memory"}},
	};
	logger_init(0, LOGGER_OUTPUT_STDERR, "zel_uci_test");
	StderrCapture err;
	for (const FaultCase &c : cases) {
		SCOPED_TRACE(c.label);
		Context ctx = context_in(dir);
		// With these arguments the fault strikes once: the second read below returns 42 although
		// the switch is cleared only at the end of the row.
		platform_fault_set(c.call, 0, 1);
		EXPECT_EQ(ucix_get_option_int(ctx.get(), "pkg", "main", "num", 11), 11);
		EXPECT_EQ(err.lines(), c.log);
		// Uses the same context again, so a failure must not leave it unable to load or look up
		// the package.
		EXPECT_EQ(ucix_get_option_int(ctx.get(), "pkg", "main", "num", 11), 42)
			<< "the next call loads";
		// The checks above do not end the test when they fail, so this is reached and no fault
		// carries over into the next row.
		platform_fault_clear();
	}
}

TEST(ZelUci, LogLevelFiltersItsMessages)
{
	ConfigDir dir;
	dir.write("pkg", kPackage);
	Context ctx = context_in(dir);
	StderrCapture err;
	logger_init(4, LOGGER_OUTPUT_STDERR, "zel_uci_test");
	// The message has level 3 and is dropped at threshold 4, but the default must still be
	// returned.
	EXPECT_EQ(ucix_get_option_int(ctx.get(), "pkg", "main", "word", 1), 1);
	EXPECT_EQ(err.take(), "");
	logger_init(3, LOGGER_OUTPUT_STDERR, "zel_uci_test");
	// Same context and same bad value: the complaint appears on a later read too, when the package
	// is already cached.
	EXPECT_EQ(ucix_get_option_int(ctx.get(), "pkg", "main", "word", 1), 1);
	EXPECT_EQ(err.take(), "<3>Ignoring pkg.main.word: 'abc' is not a whole number\n");
}

// Both directories hold a package, section and options of the same names with different values, so
// anything shared between the two contexts would show up as the other thread's number or text.
TEST(ZelUci, TwoThreadsTwoContexts)
{
	ConfigDir a, b;
	a.write("pkg", "config main main\n\toption num 1\n\toption text 'from a'\n");
	b.write("pkg", "config main main\n\toption num 2\n\toption text 'from b'\n");
	// Counts bad rounds through `bad` instead of checking in place. Each round makes, loads and
	// frees its own context, so these steps overlap between the threads 300 times.
	auto reader = [](const ConfigDir *dir, int want, const char *text, int *bad) {
		for (int i = 0; i < 300; i++) {
			struct uci_context *ctx = uci_alloc_context();
			if (!ctx || uci_set_confdir(ctx, dir->dir().c_str()) != UCI_OK) {
				++*bad;
				uci_free_context(ctx);
				continue;
			}
			const char *got = ucix_get_option(ctx, "pkg", "main", "text");
			// `got` is tested for null before a std::string is built from it, and compared before
			// the context that owns the text is freed.
			if (ucix_get_option_int(ctx, "pkg", "main", "num", 0) != want || !got ||
			    std::string(got) != text)
				++*bad;
			uci_free_context(ctx);
		}
	};
	// One counter per thread needs no lock; they are read only after both joins.
	int bad_a = 0, bad_b = 0;
	std::thread ta(reader, &a, 1, "from a", &bad_a);
	std::thread tb(reader, &b, 2, "from b", &bad_b);
	ta.join();
	tb.join();
	EXPECT_EQ(bad_a, 0);
	EXPECT_EQ(bad_b, 0);
}

} // namespace
