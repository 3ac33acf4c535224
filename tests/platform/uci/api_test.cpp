// The reader API: loading and caching packages, lookups by text and by
// fields, error codes and texts, and the fault switches for users' tests.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <platform_fault.h>
#include <uci.h>

#include "support.h"
#include "dump.h"

namespace {

// uci_get_errorstr hands back an allocated string that the caller frees, so the text is copied
// into a std::string before the free. If it leaves the pointer null, the result is "(none)", which
// then shows up as a plain mismatch in the comparing test.
std::string error_text(struct uci_context *ctx, const char *prefix)
{
	char *text = nullptr;
	uci_get_errorstr(ctx, &text, prefix);
	std::string s = text ? text : "(none)";
	free(text);
	return s;
}

// One named section holding a plain option and a two-item list, then two unnamed sections of one
// type. The differing values of n tell which port an index picked: @port[0] has 1, @port[1] has 2.
// With two ports, [-1] is the second, while [2] and [-3] fall outside.
const char kSample[] = "config dev main\n"
		       "\toption baudrate 9600\n"
		       "\tlist ids 1\n"
		       "\tlist ids 2\n"
		       "config port\n"
		       "\toption n 1\n"
		       "config port\n"
		       "\toption n 2\n";

// The value of option a changes from 1 to 2 to 3 on disk between the steps, so each dump shows
// which reading of the file a package came from.
TEST(UciApi, LoadCachesThePackageUntilUnloaded)
{
	ConfigDir dir;
	dir.write("pkg", "config dev main\noption a 1\n");
	Context ctx = context_in(dir);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
	EXPECT_EQ(uci_lookup_package(ctx.get(), "pkg"), p);

	dir.write("pkg", "config dev main\noption a 2\n");
	// Starts as a non-null pointer that is not a package, so the null check below proves that a
	// failed uci_load overwrites the caller's pointer rather than leaving it alone.
	struct uci_package *again = reinterpret_cast<struct uci_package *>(&ctx);
	EXPECT_EQ(uci_load(ctx.get(), "pkg", &again), UCI_ERR_DUPLICATE);
	EXPECT_EQ(again, nullptr);
	EXPECT_EQ(error_text(ctx.get(), "load"), "load: Duplicate entry");
	EXPECT_EQ(dump_package(p), "dev main\n  a='1'\n") << "the cached package is kept";

	// After this p must not be used until the next uci_load has set it again.
	EXPECT_EQ(uci_unload(ctx.get(), p), UCI_OK);
	EXPECT_EQ(uci_lookup_package(ctx.get(), "pkg"), nullptr);
	ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
	EXPECT_EQ(dump_package(p), "dev main\n  a='2'\n") << "unload, then load reads the file again";

	// a fresh context reads the file afresh as well
	dir.write("pkg", "config dev main\noption a 3\n");
	// The first context still holds its copy with value 2 while this one reads value 3, so both
	// packages of the same name are alive at once.
	Context fresh = context_in(dir);
	struct uci_package *q = nullptr;
	ASSERT_EQ(uci_load(fresh.get(), "pkg", &q), UCI_OK);
	EXPECT_EQ(dump_package(q), "dev main\n  a='3'\n");
	EXPECT_EQ(dump_package(p), "dev main\n  a='2'\n") << "contexts share nothing";
}

// Both packages stay loaded side by side; loading the second must neither replace the first nor
// change the pointer a lookup returns for it.
TEST(UciApi, SeveralPackagesInOneContext)
{
	ConfigDir dir;
	dir.write("one", "config a x\n");
	dir.write("two-b", "config b y\n");
	Context ctx = context_in(dir);
	struct uci_package *one = nullptr, *two = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "one", &one), UCI_OK);
	ASSERT_EQ(uci_load(ctx.get(), "two-b", &two), UCI_OK) << "package names may hold '-'";
	EXPECT_EQ(uci_lookup_package(ctx.get(), "one"), one);
	EXPECT_EQ(uci_lookup_package(ctx.get(), "two-b"), two);
	// The package pointer is optional: passing null still reports the duplicate through the return
	// code.
	EXPECT_EQ(uci_load(ctx.get(), "one", nullptr), UCI_ERR_DUPLICATE);
	// freeing the context with both loaded releases both (checked by ASan)
}

// One call of uci_load and what it must leave behind, both as return code and as message.
struct LoadCase {
	const char *label;
	std::string name; // "@" is replaced by the test directory
	int rc;
	// The whole text, including the "x: " that error_text puts in front as prefix.
	const char *error;
};

// Checks which names uci_load takes. A bare name is looked up in the configuration directory and
// may hold neither a dot nor a slash; a full path may hold slashes, but its last part must still
// be a valid package name.
TEST(UciApi, LoadResults)
{
	ConfigDir dir;
	dir.write("pkg", "config dev main\n");
	// The name has to exist as a directory, or its row would end in UCI_ERR_NOTFOUND instead of
	// the I/O error.
	std::filesystem::create_directory(dir.path / "adir");
	const LoadCase cases[] = {
		{"missing file", "nothere", UCI_ERR_NOTFOUND, "x: Entry not found"},
		{"a directory", "adir", UCI_ERR_IO, "x: I/O error"},
		{"dot in name", "pkg.x", UCI_ERR_INVAL, "x: Invalid argument"},
		{"climbing out of the directory", "../pkg", UCI_ERR_INVAL, "x: Invalid argument"},
		{"slash inside the name", "adir/pkg", UCI_ERR_INVAL, "x: Invalid argument"},
		{"empty name", "", UCI_ERR_INVAL, "x: Invalid argument"},
		{"absolute path", "@/pkg", UCI_OK, "x: Success"},
		{"absolute path to nothing", "@/none", UCI_ERR_NOTFOUND, "x: Entry not found"},
		{"absolute path with a bad file name", "@/pkg.x", UCI_ERR_INVAL,
		 "x: Invalid argument"},
	};
	for (const LoadCase &c : cases) {
		SCOPED_TRACE(c.label);
		// A new context for each row keeps a package cached by one row from turning a later load
		// into UCI_ERR_DUPLICATE.
		Context ctx = context_in(dir);
		std::string name = c.name;
		// Only the "@" is cut off, so "@/pkg" becomes the test directory followed by "/pkg". For
		// the empty name, name[0] is the terminating NUL, which std::string allows to be read.
		if (name[0] == '@')
			name = dir.dir() + name.substr(1);
		struct uci_package *p = nullptr;
		EXPECT_EQ(uci_load(ctx.get(), name.c_str(), &p), c.rc);
		EXPECT_EQ(p != nullptr, c.rc == UCI_OK);
		if (p) {
			EXPECT_STREQ(p->e.name, "pkg") << "a path's file name is the package name";
		}
		EXPECT_EQ(error_text(ctx.get(), "x"), c.error);
	}
}

// No configuration directory is set on this context, and "./rel" is found through the process's
// working directory.
TEST(UciApi, RelativePathFromTheWorkingDirectory)
{
	ConfigDir dir;
	dir.write("rel", "config dev main\n");
	char *cwd = getcwd(nullptr, 0);
	ASSERT_EQ(chdir(dir.dir().c_str()), 0);
	Context ctx(uci_alloc_context());
	struct uci_package *p = nullptr;
	// EXPECT rather than ASSERT, because a failing ASSERT would return here and leave the whole
	// test process in the wrong working directory. The result is asserted once the directory is
	// restored and cwd is freed.
	EXPECT_EQ(uci_load(ctx.get(), "./rel", &p), UCI_OK);
	EXPECT_EQ(chdir(cwd), 0);
	free(cwd);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p->e.name, "rel");
}

// One text for uci_lookup_ptr and the expected result. The fields after rc are compared only when
// rc is UCI_OK.
struct PtrCase {
	const char *label;
	const char *text;
	bool extended;
	int rc;
	// A missing section or option is not an error: the call returns UCI_OK and this is false.
	bool complete;
	enum uci_type target;
	// For an incomplete lookup this is the deepest element that does exist: "pkg.main.parity"
	// stops at "main", "pkg.other.baudrate" at "pkg". An empty string in a successful row skips
	// the name check, as for the unnamed port section.
	const char *found; // name of ptr->last, or "" when none
	const char *value; // ptr->value, or nullptr
};

// Covers the text form: one to three parts split at dots, an optional value after the first "=",
// and the index syntax, which is refused unless extended is set. In "pkg.main.baudrate=1.5=x" the
// later dot and "=" belong to the value.
TEST(UciApi, LookupPtrByText)
{
	ConfigDir dir;
	dir.write("pkg", kSample);
	const PtrCase cases[] = {
		{"package", "pkg", false, UCI_OK, true, UCI_TYPE_PACKAGE, "pkg", nullptr},
		{"section", "pkg.main", false, UCI_OK, true, UCI_TYPE_SECTION, "main", nullptr},
		{"option", "pkg.main.baudrate", false, UCI_OK, true, UCI_TYPE_OPTION, "baudrate",
		 nullptr},
		{"list option", "pkg.main.ids", false, UCI_OK, true, UCI_TYPE_OPTION, "ids", nullptr},
		{"missing option", "pkg.main.parity", false, UCI_OK, false, UCI_TYPE_OPTION, "main",
		 nullptr},
		{"missing section", "pkg.other.baudrate", false, UCI_OK, false, UCI_TYPE_OPTION, "pkg",
		 nullptr},
		{"missing section alone", "pkg.other", false, UCI_OK, false, UCI_TYPE_SECTION, "pkg",
		 nullptr},
		{"with a value", "pkg.main.baudrate=1.5=x", false, UCI_OK, true, UCI_TYPE_OPTION,
		 "baudrate", "1.5=x"},
		{"missing package file", "nopkg.main.baudrate", false, UCI_ERR_NOTFOUND, false,
		 UCI_TYPE_UNSPEC, "", nullptr},
		{"empty text", "", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "", nullptr},
		{"empty section", "pkg..baudrate", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"trailing dot", "pkg.main.", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"four parts", "pkg.main.baudrate.x", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"bad package name", "p/kg.main", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"bad section name", "pkg.ma-in", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"bad option name", "pkg.main.a-b", false, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"index syntax needs extended", "pkg.@port[0].n", false, UCI_ERR_INVAL, false,
		 UCI_TYPE_UNSPEC, "", nullptr},
		{"first of a type", "pkg.@port[0].n", true, UCI_OK, true, UCI_TYPE_OPTION, "n",
		 nullptr},
		{"last of a type", "pkg.@port[-1]", true, UCI_OK, true, UCI_TYPE_SECTION, "", nullptr},
		{"any type", "pkg.@[0]", true, UCI_OK, true, UCI_TYPE_SECTION, "main", nullptr},
		{"index past the end", "pkg.@port[2].n", true, UCI_OK, false, UCI_TYPE_OPTION, "pkg",
		 nullptr},
		{"index before the start", "pkg.@port[-3]", true, UCI_OK, false, UCI_TYPE_SECTION,
		 "pkg", nullptr},
		{"index syntax without brackets", "pkg.@port", true, UCI_ERR_PARSE, false,
		 UCI_TYPE_UNSPEC, "", nullptr},
		{"index not a number", "pkg.@port[x]", true, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC, "",
		 nullptr},
		{"text after the index", "pkg.@port[0]x", true, UCI_ERR_PARSE, false, UCI_TYPE_UNSPEC,
		 "", nullptr},
	};
	for (const PtrCase &c : cases) {
		SCOPED_TRACE(c.label);
		Context ctx = context_in(dir);
		// The lookup writes into the text it is given, so the literal from the table is copied
		// into a writable string first.
		std::string text = c.text;
		struct uci_ptr ptr;
		// With a text given, nothing already in ptr counts as input. Leftover fill bytes would
		// show up below as a non-null o or value.
		memset(&ptr, 0xa5, sizeof(ptr)); // cleared by the lookup
		EXPECT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text.data(), c.extended), c.rc);
		if (c.rc != UCI_OK)
			continue;
		EXPECT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_DONE);
		EXPECT_EQ(bool(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE), c.complete);
		EXPECT_EQ(ptr.target, c.target);
		ASSERT_NE(ptr.last, nullptr);
		if (*c.found) {
			EXPECT_STREQ(ptr.last->name, c.found);
		}
		EXPECT_STREQ(ptr.package, "pkg");
		EXPECT_EQ(ptr.p, uci_lookup_package(ctx.get(), "pkg")) << "loaded on the way";
		// A found option must be the same object as last, and must point back to the section that
		// the lookup reports.
		if (c.complete && ptr.target == UCI_TYPE_OPTION) {
			ASSERT_NE(ptr.o, nullptr);
			EXPECT_EQ(&ptr.o->e, ptr.last);
			EXPECT_EQ(ptr.o->section, ptr.s);
		}
		// o stays null even where the section was found and just the option is missing, so callers
		// can test it before reading a value.
		if (!c.complete) {
			EXPECT_EQ(ptr.o, nullptr);
		}
		if (c.value) {
			EXPECT_STREQ(ptr.value, c.value);
		} else {
			EXPECT_EQ(ptr.value, nullptr);
		}
	}
}

TEST(UciApi, ErrorTextBelongsToTheLastError)
{
	ConfigDir dir;
	dir.write("bad", "config dev main\nnonsense\n");
	Context ctx = context_in(dir);
	EXPECT_EQ(uci_load(ctx.get(), "bad", nullptr), UCI_ERR_PARSE);
	EXPECT_EQ(error_text(ctx.get(), "x"), "x: Parse error (unknown keyword) at line 2, byte 1");
	char text[] = "bad..x";
	struct uci_ptr ptr;
	EXPECT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text, false), UCI_ERR_PARSE);
	EXPECT_EQ(error_text(ctx.get(), "x"), "x: Parse error") << "no stale file position";
	EXPECT_EQ(error_text(ctx.get(), ""), "Parse error");
	EXPECT_EQ(error_text(ctx.get(), nullptr), "Parse error");
}

// The dots at offsets 3 and 8 become NULs, and the fields point to offsets 0, 4 and 9 of the
// caller's buffer. The buffer therefore has to live as long as those fields are used.
TEST(UciApi, LookupPtrSplitsTheTextInPlace)
{
	ConfigDir dir;
	dir.write("pkg", kSample);
	Context ctx = context_in(dir);
	char text[] = "pkg.main.baudrate";
	struct uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text, false), UCI_OK);
	EXPECT_EQ(text[3], '\0');
	EXPECT_EQ(text[8], '\0');
	EXPECT_EQ(ptr.package, text);
	EXPECT_EQ(ptr.section, text + 4);
	EXPECT_EQ(ptr.option, text + 9);
	EXPECT_STREQ(ptr.o->v.string, "9600");

	// the extended form names the section that was found
	char indexed[] = "pkg.@port[1].n";
	// The package is already cached from the first lookup, so this one has to use that copy; a
	// second uci_load would be refused as a duplicate. ptr still holds the earlier result and is
	// reused as it is.
	ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, indexed, true), UCI_OK);
	EXPECT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED);
	EXPECT_STREQ(ptr.o->v.string, "2");
	// The section field no longer points to "@port[1]" in the buffer but gives the name of the
	// section itself, which a caller can use in a later lookup by fields.
	EXPECT_STREQ(ptr.section, ptr.s->e.name);
}

// Names as a caller puts them into uci_ptr; null means that the part is not given.
struct FieldCase {
	const char *label;
	const char *package, *section, *option;
	int rc;
	bool complete;
};

// With a null text the fields of ptr are the input. Missing parts follow the text form, UCI_OK but
// incomplete, while a bad package name gives UCI_ERR_INVAL here where the text form gives
// UCI_ERR_PARSE.
TEST(UciApi, LookupPtrByFields)
{
	ConfigDir dir;
	dir.write("pkg", kSample);
	const FieldCase cases[] = {
		{"option", "pkg", "main", "baudrate", UCI_OK, true},
		{"section", "pkg", "main", nullptr, UCI_OK, true},
		{"package", "pkg", nullptr, nullptr, UCI_OK, true},
		{"missing option", "pkg", "main", "nope", UCI_OK, false},
		{"missing section", "pkg", "nope", "baudrate", UCI_OK, false},
		{"index syntax is only a name here", "pkg", "@port[0]", "n", UCI_OK, false},
		{"missing package file", "nopkg", "main", "baudrate", UCI_ERR_NOTFOUND, false},
		{"no package", nullptr, "main", "baudrate", UCI_ERR_INVAL, false},
		{"option without section", "pkg", nullptr, "baudrate", UCI_ERR_INVAL, false},
		{"package name climbing out", "../pkg", "main", "baudrate", UCI_ERR_INVAL, false},
	};
	for (const FieldCase &c : cases) {
		SCOPED_TRACE(c.label);
		Context ctx = context_in(dir);
		struct uci_ptr ptr;
		// Unlike in the text form, the structure must be zeroed first, since its fields are read
		// as input.
		memset(&ptr, 0, sizeof(ptr));
		ptr.package = c.package;
		ptr.section = c.section;
		ptr.option = c.option;
		ptr.flags = uci_ptr::UCI_LOOKUP_COMPLETE; // stale result from a caller
		// Extended is set on purpose: even so, "@port[0]" is taken as a literal section name and
		// not found.
		ASSERT_EQ(uci_lookup_ptr(ctx.get(), &ptr, nullptr, true), c.rc);
		if (c.rc == UCI_OK) {
			EXPECT_EQ(bool(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE), c.complete);
		}
	}
}

// The names are written out of alphabetical order, so a sorted list would give "abc" and "xyz"
// instead of "cab" and "zyx".
TEST(UciApi, IterationFollowsTheFile)
{
	ConfigDir dir;
	dir.write("pkg", "config t c\nconfig t a\nconfig t b\noption z 1\noption y 2\noption x 3\n");
	Context ctx = context_in(dir);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
	std::string order;
	struct uci_element *e, *tmp;
	uci_foreach_element(&p->sections, e) order += e->name;
	EXPECT_EQ(order, "cab");
	struct uci_section *b = uci_lookup_section(ctx.get(), p, "b");
	order.clear();
	// The safe form keeps the next element in tmp, so a loop body may remove e; here it has to
	// give the same order as the plain form.
	uci_foreach_element_safe(&b->options, tmp, e) order += e->name;
	EXPECT_EQ(order, "zyx");
	EXPECT_FALSE(uci_list_empty(&b->options));
	// A section without options has an empty list that can still be walked.
	EXPECT_TRUE(uci_list_empty(&uci_lookup_section(ctx.get(), p, "a")->options));
}

// The found element comes back through e. A name that is not in the list and a null name give
// different codes, so callers can tell absence from misuse.
TEST(UciApi, LookupNext)
{
	ConfigDir dir;
	dir.write("pkg", kSample);
	Context ctx = context_in(dir);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx.get(), "pkg", &p), UCI_OK);
	struct uci_element *e = nullptr;
	EXPECT_EQ(uci_lookup_next(ctx.get(), &e, &p->sections, "main"), UCI_OK);
	EXPECT_STREQ(e->name, "main");
	EXPECT_EQ(uci_lookup_next(ctx.get(), &e, &p->sections, "none"), UCI_ERR_NOTFOUND);
	EXPECT_EQ(uci_lookup_next(ctx.get(), &e, &p->sections, nullptr), UCI_ERR_INVAL);
}

// Null or empty arguments must come back as UCI_ERR_INVAL, or as null from the lookups that return
// a pointer. Freeing a null context has no result to check; the call just has to return.
TEST(UciApi, BadArguments)
{
	Context ctx(uci_alloc_context());
	EXPECT_EQ(uci_set_confdir(ctx.get(), nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_set_confdir(ctx.get(), ""), UCI_ERR_INVAL);
	EXPECT_EQ(uci_set_confdir(nullptr, "/x"), UCI_ERR_INVAL);
	EXPECT_EQ(uci_set_savedir(ctx.get(), "/x"), UCI_OK);
	EXPECT_EQ(uci_load(nullptr, "pkg", nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_load(ctx.get(), nullptr, nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_unload(ctx.get(), nullptr), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_ptr(ctx.get(), nullptr, nullptr, false), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_package(ctx.get(), "pkg"), nullptr);
	EXPECT_EQ(uci_lookup_section(ctx.get(), nullptr, "main"), nullptr);
	EXPECT_EQ(uci_lookup_option(ctx.get(), nullptr, "a"), nullptr);
	uci_free_context(nullptr);
}

// Both contexts use the same directory, but p is in the cache of a. The refusal by b must leave
// that cache as it was.
TEST(UciApi, UnloadOnlyFromTheOwningContext)
{
	ConfigDir dir;
	dir.write("pkg", kSample);
	Context a = context_in(dir), b = context_in(dir);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(a.get(), "pkg", &p), UCI_OK);
	EXPECT_EQ(uci_unload(b.get(), p), UCI_ERR_INVAL);
	EXPECT_EQ(uci_lookup_package(a.get(), "pkg"), p);
}

// A fault in one named call, seen from uci_lookup_ptr.
struct FaultCase {
	const char *label;
	const char *call;
	int rc; // of the call made through uci_lookup_ptr
};

// The two numbers given to platform_fault_set are how many calls still succeed and how many then
// fail: with 1, 1 the second of three allocations fails, with 0, 1 the very next call does.
TEST(UciApi, FaultSwitches)
{
	ConfigDir dir;
	dir.write("pkg", kSample);

	platform_fault_set("uci_alloc_context", 1, 1);
	Context first(uci_alloc_context());
	Context failed(uci_alloc_context());
	Context third(uci_alloc_context());
	EXPECT_TRUE(first);
	EXPECT_FALSE(failed);
	EXPECT_TRUE(third);
	// Faults are set by function name and not per context, so they are cleared before the next
	// part sets its own.
	platform_fault_clear();

	const FaultCase cases[] = {
		{"load fails as an I/O error", "uci_load", UCI_ERR_IO},
		{"lookup fails as out of memory", "uci_lookup_ptr", UCI_ERR_MEM},
	};
	for (const FaultCase &c : cases) {
		SCOPED_TRACE(c.label);
		Context ctx = context_in(dir);
		platform_fault_set(c.call, 0, 1);
		char text[] = "pkg.main.baudrate";
		struct uci_ptr ptr;
		// uci_lookup_ptr loads the package on the way, so a fault set on uci_load surfaces here
		// with that call's own code.
		EXPECT_EQ(uci_lookup_ptr(ctx.get(), &ptr, text, false), c.rc);
		EXPECT_EQ(uci_lookup_package(ctx.get(), "pkg"), nullptr);
		// A fresh copy, because the first call may already have split its text in place.
		char again[] = "pkg.main.baudrate";
		EXPECT_EQ(uci_lookup_ptr(ctx.get(), &ptr, again, false), UCI_OK) << "one call only";
		platform_fault_clear();
	}

	Context ctx(uci_alloc_context());
	// Set after the context exists; "/x" is a valid argument, so the error can come only from the
	// fault.
	platform_fault_set("uci_set_confdir", 0, 1);
	EXPECT_EQ(uci_set_confdir(ctx.get(), "/x"), UCI_ERR_MEM);
	platform_fault_clear();
}

} // namespace
