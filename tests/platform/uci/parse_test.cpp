// The package file format, checked over real files: what each statement,
// quoting and comment rule gives, and which texts fail the whole load.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uci.h>

#include "support.h"
#include "dump.h"

namespace {

// One text that must load, with the exact dump_package result, where an empty dump means no
// sections at all.
struct Accepted {
	const char *label;
	std::string text;
	const char *dump;
};

// Loads each text as package pkg and compares the whole dump, so an extra section or option fails
// a row as much as a missing one.
TEST(UciParse, AcceptedStatements)
{
	// A word is the sum of its touching pieces: ab'c d'"e"f is ab, c d, e and f, which give abc
	// def. The dump does not escape, so a value it's is expected as 'it's'. Repeats depend on the
	// keyword: `option a 1` and then `list a 2` give ['1','2'], while an option after list items
	// leaves just its own value, and an empty option changes nothing.
	const Accepted cases[] = {
		{"long keywords", "config dev 'main'\n\toption a 1\n\tlist b x\n\tlist b y\n",
		 "dev main\n  a='1'\n  b=['x','y']\n"},
		{"short keywords", "c dev main\no a 1\nl b x\n", "dev main\n  a='1'\n  b=['x']\n"},
		{"package statement names the file again", "package pkg\nconfig dev main\n",
		 "dev main\n"},
		{"short package statement", "p pkg\nc dev main\n", "dev main\n"},
		{"empty file", "", ""},
		{"only comments and blanks", "# a comment\n\n   \t\n  # indented\n", ""},
		{"no newline at the end", "config dev main\noption a 1", "dev main\n  a='1'\n"},
		{"leading blanks and tabs", "  \tconfig\tdev\t main \n\t\toption  a   1  \n",
		 "dev main\n  a='1'\n"},
		{"CR LF line ends", "config dev main\r\noption a 1\r\noption b 'x'\r\n",
		 "dev main\n  a='1'\n  b='x'\n"},
		{"single quotes keep backslashes and double quotes",
		 "config dev main\noption a 'x\\y \"z\"'\n", "dev main\n  a='x\\y \"z\"'\n"},
		{"double quotes: backslash keeps the next character",
		 "config dev main\noption a \"say \\\"hi\\\" \\\\ 'q'\"\n",
		 "dev main\n  a='say \"hi\" \\ 'q''\n"},
		{"quote inside single quotes by joining pieces", "config dev main\noption a 'it'\\''s'\n",
		 "dev main\n  a='it's'\n"},
		{"pieces of a word join", "config dev main\noption a ab'c d'\"e\"f\n",
		 "dev main\n  a='abc def'\n"},
		{"quoted names and keywords", "'config' \"dev\" 'main'\n'option' 'a' 1\n",
		 "dev main\n  a='1'\n"},
		{"comment right after a value", "config dev main\noption a ab#cd\n",
		 "dev main\n  a='ab'\n"},
		{"comment after blanks", "config dev main # the main one\noption a 1 # one\n",
		 "dev main\n  a='1'\n"},
		{"hash inside quotes is text", "config dev main\noption a 'x#y'\noption b \"#\"\n",
		 "dev main\n  a='x#y'\n  b='#'\n"},
		{"comment after a closing quote", "config dev main\noption a 'x'#y\n",
		 "dev main\n  a='x'\n"},
		{"backslash at line end joins lines", "config dev main\noption a long\\\nvalue\n",
		 "dev main\n  a='longvalue'\n"},
		{"line join between words", "config dev main\noption a \\\n  1\n",
		 "dev main\n  a='1'\n"},
		{"line join with CR LF", "config dev main\r\noption a long\\\r\nvalue\r\n",
		 "dev main\n  a='longvalue'\n"},
		{"line join inside double quotes", "config dev main\noption a \"long\\\nvalue\"\n",
		 "dev main\n  a='longvalue'\n"},
		{"single quoted value spans lines", "config dev main\noption a 'one\ntwo'\noption b 2\n",
		 "dev main\n  a='one\ntwo'\n  b='2'\n"},
		{"double quoted value spans lines", "config dev main\noption a \"one\ntwo\"\n",
		 "dev main\n  a='one\ntwo'\n"},
		{"tab inside a value", "config dev main\noption a 'x\ty'\n", "dev main\n  a='x\ty'\n"},
		{"bytes above ASCII in values", "config dev main\noption a 'caf\xc3\xa9'\n",
		 "dev main\n  a='caf\xc3\xa9'\n"},
		{"repeated option: the last one wins", "config dev main\noption a 1\noption a 2\n",
		 "dev main\n  a='2'\n"},
		// as OpenWrt's libuci reads them (checked with its uci show)
		{"an empty option leaves the value before it",
		 "config dev main\noption a 1\noption b 2\noption a ''\n", "dev main\n  a='1'\n  b='2'\n"},
		{"empty double quotes leave it too", "config dev main\noption a 1\noption a \"\"\n",
		 "dev main\n  a='1'\n"},
		{"empty option never set", "config dev main\noption a ''\n", "dev main\n"},
		{"a value after an empty option counts", "config dev main\noption a ''\noption a 2\n",
		 "dev main\n  a='2'\n"},
		{"an empty option leaves a list", "config dev main\nlist a 1\nlist a 2\noption a ''\n",
		 "dev main\n  a=['1','2']\n"},
		{"option after list replaces it", "config dev main\nlist a 1\nlist a 2\noption a 3\n",
		 "dev main\n  a='3'\n"},
		{"list after option extends it", "config dev main\noption a 1\nlist a 2\n",
		 "dev main\n  a=['1','2']\n"},
		{"empty list item kept", "config dev main\nlist a ''\nlist a x\n",
		 "dev main\n  a=['','x']\n"},
		{"same name and type merge", "config dev main\noption a 1\nconfig dev main\noption b 2\n",
		 "dev main\n  a='1'\n  b='2'\n"},
		{"merge keeps the first place",
		 "config dev one\nconfig dev two\nconfig dev one\noption a 1\n",
		 "dev one\n  a='1'\ndev two\n"},
		{"unnamed sections", "config dev\noption a 1\nconfig dev ''\noption a 2\n",
		 "dev @\n  a='1'\ndev @\n  a='2'\n"},
		{"types may hold punctuation", "config 'a-b.c:d@e'\n", "a-b.c:d@e @\n"},
		{"names of digits and underscores", "config 0_t _9\noption _x_1 y\n",
		 "0_t _9\n  _x_1='y'\n"},
		{"keyword-like values", "config dev main\noption config option\n",
		 "dev main\n  config='option'\n"},
	};
	// One directory serves all rows, since write() truncates the file and nothing of a longer
	// earlier text remains.
	ConfigDir dir;
	for (const Accepted &c : cases) {
		SCOPED_TRACE(c.label);
		dir.write("pkg", c.text);
		// A new context for each row, so that no pkg loaded for an earlier row is still there.
		Context ctx = context_in(dir);
		struct uci_package *p = nullptr;
		// These two stop the test on failure, because the lines after them read through p.
		ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(p->e.name, "pkg");
		EXPECT_EQ(p->e.type, UCI_TYPE_PACKAGE);
		EXPECT_EQ(dump_package(p), c.dump);
	}
}

// One text that must fail to load, with the full message including its position.
struct Rejected {
	const char *label;
	std::string text;
	const char *error; // uci_get_errorstr with prefix "pkg"
};

// Lines and bytes count from 1. An error about a statement points at its first character after the
// blanks, so "  option d one two" gives byte 3. An unterminated quote points at the opening quote:
// in "option a 'abc" that is byte 10. A NUL byte points at itself, byte 11 after "option a x".
TEST(UciParse, ErrorsFailTheWholeLoad)
{
	const Rejected cases[] = {
		{"unquoted value with a space", "config dev main\n  option d one two\n",
		 "pkg: Parse error (too many arguments) at line 2, byte 3"},
		{"section name and one word more", "config dev main extra\n",
		 "pkg: Parse error (too many arguments) at line 1, byte 1"},
		{"unknown keyword", "config dev main\nopt a 1\n",
		 "pkg: Parse error (unknown keyword) at line 2, byte 1"},
		{"keywords are case-sensitive", "Config dev main\n",
		 "pkg: Parse error (unknown keyword) at line 1, byte 1"},
		{"empty keyword", "'' dev main\n", "pkg: Parse error (unknown keyword) at line 1, byte 1"},
		{"option before any section", "option a 1\nconfig dev main\n",
		 "pkg: Parse error (option or list before the first section) at line 1, byte 1"},
		{"list before any section", "list a 1\n",
		 "pkg: Parse error (option or list before the first section) at line 1, byte 1"},
		{"option without value", "config dev main\noption a\n",
		 "pkg: Parse error (missing value) at line 2, byte 1"},
		{"option without name", "config dev main\noption\n",
		 "pkg: Parse error (missing option name) at line 2, byte 1"},
		{"config without type", "config\n", "pkg: Parse error (missing section type) at line 1, byte 1"},
		{"empty type", "config ''\n", "pkg: Parse error (invalid section type) at line 1, byte 1"},
		{"type with a space", "config 'a b'\n",
		 "pkg: Parse error (invalid section type) at line 1, byte 1"},
		{"section name with a dash", "config dev ma-in\n",
		 "pkg: Parse error (invalid section name) at line 1, byte 1"},
		{"section name with a dot", "config dev 'a.b'\n",
		 "pkg: Parse error (invalid section name) at line 1, byte 1"},
		{"option name with a dot", "config dev main\noption a.b 1\n",
		 "pkg: Parse error (invalid option name) at line 2, byte 1"},
		{"empty option name", "config dev main\noption '' 1\n",
		 "pkg: Parse error (invalid option name) at line 2, byte 1"},
		{"same name, other type", "config dev main\nconfig port main\n",
		 "pkg: Parse error (section redefined with another type) at line 2, byte 1"},
		{"unterminated single quote", "config dev main\noption a 'abc\noption b 2\n",
		 "pkg: Parse error (unterminated ') at line 2, byte 10"},
		{"unterminated double quote", "config dev main\noption a \"abc\\\"\n",
		 "pkg: Parse error (unterminated \") at line 2, byte 10"},
		{"control character in a value", "config dev main\noption a 'x\x01y'\n",
		 "pkg: Parse error (invalid character in value) at line 2, byte 1"},
		{"escape character in a value", "config dev main\noption a \"\x1b[0m\"\n",
		 "pkg: Parse error (invalid character in value) at line 2, byte 1"},
		{"NUL byte in the file", std::string("config dev main\noption a x\0y\n", 28),
		 "pkg: Parse error (invalid character) at line 2, byte 11"},
		{"bad package statement", "package a.b\n",
		 "pkg: Parse error (invalid package name) at line 1, byte 1"},
		{"error on the last line after good ones",
		 "config dev main\noption a 1\n\nconfig dev other\noption b 2\noops\n",
		 "pkg: Parse error (unknown keyword) at line 6, byte 1"},
		{"line numbers count joined and quoted lines",
		 "config dev main\noption a 'x\ny'\noption b x\\\ny\nbad\n",
		 "pkg: Parse error (unknown keyword) at line 6, byte 1"},
	};
	ConfigDir dir;
	for (const Rejected &c : cases) {
		SCOPED_TRACE(c.label);
		dir.write("pkg", c.text);
		Context ctx = context_in(dir);
		// Starts as an address that is not null and is never read through. The check for null
		// below then proves that a failed load clears the pointer, which a null start could not
		// show.
		struct uci_package *p = reinterpret_cast<struct uci_package *>(&ctx);
		EXPECT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_ERR_PARSE);
		EXPECT_EQ(p, nullptr);
		EXPECT_EQ(uci_lookup_package(ctx.get(), "pkg"), nullptr) << "nothing is kept";
		// The message is handed over as allocated memory that the caller frees.
		char *text = nullptr;
		uci_get_errorstr(ctx.get(), &text, "pkg");
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, c.error);
		free(text);
	}
}

// The names OpenWrt's own `uci -X show` prints for the same files, so that a
// name taken from its tools, rpcd or LuCI finds the section here.
struct Named {
	const char *label;
	std::string text;
	// In file order, one entry for each section left after merging, given names included.
	std::vector<std::string> names;
};

// Makes n unnamed sections without options, their types going round t0, t1, t2: n = 4 gives t0,
// t1, t2, t0.
std::string sections_of_types(int n)
{
	std::string text;
	for (int i = 0; i < n; i++)
		text += "config t" + std::to_string(i % 3) + "\n";
	return text;
}

// A generated name is "cfg", the section's count in hex with at least two digits, and four hex
// digits that depend on the type. So dnsmasq is cfg01411c as the first section and cfg04411c as
// the fourth.
TEST(UciParse, UnnamedSectionsAreNamedAsOpenWrtNamesThem)
{
	// Builds the names expected for sections_of_types(256). The order of the hashes must match t0,
	// t1, t2 there, as both sides pick by i % 3.
	std::vector<std::string> many(256);
	for (int i = 0; i < 256; i++) {
		static const char *const hash[] = {"7969", "796a", "796b"};
		char name[16];
		// %02x sets a least width and does not cut: i = 0 gives cfg017969, and i = 255 counts 256,
		// which is 100 in hex, and gives cfg1007969.
		snprintf(name, sizeof(name), "cfg%02x%s", i + 1, hash[i % 3]);
		many[i] = name;
	}
	// In the row with named sections, the first a is 1, named is 2, the second a is 3 and dnsmasq
	// is 4. The second `config b named` merges and takes no number, so c is 5. In the last row the
	// given name equals the one generated for the first section and the type is the same, so y
	// joins x there and one section remains.
	const Named cases[] = {
		{"a dhcp file as on a gateway", "config dnsmasq\n\toption domain lan\n",
		 {"cfg01411c"}},
		{"the hash is of the type only, not of the options",
		 "config a\n\toption x 1\nconfig a\n\toption y 2\nconfig a\n",
		 {"cfg01b606", "cfg02b606", "cfg03b606"}},
		{"named sections count, a repeat that merges does not",
		 "config a\nconfig b named\nconfig a\nconfig dnsmasq\nconfig b named\nconfig c\n",
		 {"cfg01b606", "named", "cfg03b606", "cfg04411c", "cfg05b608"}},
		{"types with other printable characters", "config 'a-b.c'\nconfig main\n",
		 {"cfg019d46", "cfg027f6a"}},
		{"the count goes past two digits", sections_of_types(256), many},
		{"a name given like a generated one merges into that section",
		 "config a\n\toption x 1\nconfig a 'cfg01b606'\n\toption y 2\n", {"cfg01b606"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		ConfigDir dir;
		dir.write("pkg", c.text);
		Context ctx = context_in(dir);
		struct uci_package *p = nullptr;
		ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
		std::vector<std::string> names;
		struct uci_element *e;
		uci_foreach_element(&p->sections, e)
		{
			// Must stop the test on null, since the next line builds a std::string from the name.
			ASSERT_NE(e->name, nullptr);
			names.push_back(e->name);
			// the generated name finds the section like a given one
			EXPECT_EQ(uci_lookup_section(ctx.get(), p, e->name), uci_to_section(e));
		}
		// Compares number and order too, so a section that failed to merge shows up as an extra
		// name.
		EXPECT_EQ(names, c.names);
	}
}

// Follows a generated name through the dotted form package.section.option, where the section is
// found by its text alone.
TEST(UciParse, AGeneratedNameServesALookupOfAnOption)
{
	ConfigDir dir;
	// The unnamed dnsmasq section comes first in the file, which makes it cfg01411c.
	dir.write("dhcp", "config dnsmasq\n\toption domain lan\nconfig dhcp lan\n");
	Context ctx = context_in(dir);
	struct uci_ptr ptr = {};
	// An array and not a pointer to a literal, because uci_lookup_ptr takes a string it may write
	// to.
	char text[] = "dhcp.cfg01411c.domain";
	// The last argument is false: the "@type[index]" syntax is off, and a generated name has to
	// work without it.
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text, false), UCI_OK);
	// UCI_OK alone does not say that the whole path was found; this flag does, and the option is
	// read only after it.
	ASSERT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE);
	ASSERT_NE(ptr.o, nullptr);
	EXPECT_STREQ(ptr.o->v.string, "lan");
}

// Checks the pointers and type tags that callers follow between context, package, section, option
// and list item, which the text dumps above do not show.
TEST(UciParse, ElementsLinkBackToTheirOwners)
{
	ConfigDir dir;
	dir.write("pkg", "config dev main\noption a 1\nlist b x\n");
	Context ctx = context_in(dir);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
	EXPECT_EQ(p->ctx, ctx.get());
	ASSERT_NE(p->path, nullptr);
	// The path is the context's directory and the package name joined by a slash.
	EXPECT_EQ(std::string(p->path), dir.dir() + "/pkg");
	struct uci_section *s = uci_lookup_section(ctx.get(), p, "main");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->e.type, UCI_TYPE_SECTION);
	EXPECT_EQ(s->package, p);
	EXPECT_FALSE(s->anonymous);
	struct uci_option *a = uci_lookup_option(ctx.get(), s, "a");
	struct uci_option *b = uci_lookup_option(ctx.get(), s, "b");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(a->e.type, UCI_TYPE_OPTION);
	EXPECT_EQ(a->section, s);
	// An option's type tells which member of v holds its value: v.string for a string, v.list for
	// a list.
	EXPECT_EQ(a->type, UCI_TYPE_STRING);
	EXPECT_EQ(b->type, UCI_TYPE_LIST);
	EXPECT_STREQ(uci_lookup_option_string(ctx.get(), s, "a"), "1");
	EXPECT_EQ(uci_lookup_option_string(ctx.get(), s, "b"), nullptr) << "a list has no string";
	// An option that does not exist gives null as well, so null alone does not tell a list from a
	// missing option.
	EXPECT_EQ(uci_lookup_option_string(ctx.get(), s, "c"), nullptr);
	// The list's head is not an item itself; its next link leads to the first one. That holds here
	// because b has the item x. On an empty list the link would lead back to the head.
	struct uci_element *item = list_to_element(b->v.list.next);
	EXPECT_EQ(item->type, UCI_TYPE_ITEM);
	// A list item keeps its value in the element's name, which is also where dump_package reads
	// it.
	EXPECT_STREQ(item->name, "x");
}

} // namespace
