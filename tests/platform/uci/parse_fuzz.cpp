// Any text either loads or fails cleanly; what loads keeps the format's
// rules (valid names, no empty options) and, written back out with full
// quoting, loads again to the same package.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <uci.h>

#include "dump.h"
#include "internal.h"

namespace {

std::string quoted(const char *s)
{
	std::string out = "'";
	for (; *s; s++) {
		if (*s == '\'')
			out += "'\\''";
		else
			out += *s;
	}
	return out + "'";
}

std::string export_package(struct uci_package *p)
{
	std::string out;
	struct uci_element *e, *oe, *item;
	uci_foreach_element(&p->sections, e)
	{
		struct uci_section *s = uci_to_section(e);
		out += "config " + quoted(s->type);
		if (!s->anonymous)
			out += " " + quoted(e->name);
		out += "\n";
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			if (o->type == UCI_TYPE_STRING) {
				out += "\toption " + quoted(oe->name) + " " + quoted(o->v.string) + "\n";
				continue;
			}
			uci_foreach_element(&o->v.list, item) out +=
				"\tlist " + quoted(oe->name) + " " + quoted(item->name) + "\n";
		}
	}
	return out;
}

void check_rules(struct uci_package *p)
{
	struct uci_element *e, *oe;
	uci_foreach_element(&p->sections, e)
	{
		struct uci_section *s = uci_to_section(e);
		if (!e->name || !uci_valid_name(e->name) || !uci_valid_type(s->type))
			abort();
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			if (!uci_valid_name(oe->name) || o->section != s)
				abort();
			if (o->type == UCI_TYPE_STRING && !o->v.string[0])
				abort();
		}
	}
}

// Bytes 0xf8..0xff stand for the format's keywords and line join, so that
// the fuzzer reaches statements quickly; all other bytes are taken as they are.
std::string expand(const uint8_t *data, size_t size)
{
	static constexpr const char *tokens[8] = {"config ", "option ", "list ", "package ",
						  "c ",      "o ",      "l ",    "\\\n"};
	std::string text;
	for (size_t i = 0; i < size; i++)
		text += data[i] >= 0xf8 ? tokens[data[i] - 0xf8] : std::string(1, char(data[i]));
	return text;
}

// The first line, read as "section[.option]" of the loaded package, with
// and without the "@type[index]" syntax.
void lookup(struct uci_context *ctx, const std::string &input)
{
	std::string text = "fuzz." + input.substr(0, input.find('\n'));
	for (bool extended : {false, true}) {
		std::string copy = text;
		struct uci_ptr ptr;
		int rc = uci_lookup_ptr(ctx, &ptr, copy.data(), extended);
		if (rc == UCI_OK && (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) && !ptr.last)
			abort();
		if (rc == UCI_OK && ptr.o && ptr.o->section != ptr.s)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct uci_context *ctx = uci_alloc_context();
	if (!ctx)
		return 0;
	struct uci_package *p = nullptr;
	std::string input = expand(data, size);
	if (uci_parse_buffer(ctx, "fuzz", nullptr, input.data(), input.size(), &p) == UCI_OK) {
		check_rules(p);
		std::string text = export_package(p);
		struct uci_context *again = uci_alloc_context();
		struct uci_package *q = nullptr;
		if (again) {
			if (uci_parse_buffer(again, "fuzz", nullptr, text.data(), text.size(), &q) !=
				    UCI_OK ||
			    dump_package(p) != dump_package(q))
				abort();
			uci_free_context(again);
		}
		lookup(ctx, input);
	} else {
		char *err = nullptr;
		uci_get_errorstr(ctx, &err, "fuzz");
		free(err);
	}
	uci_free_context(ctx);
	return 0;
}
