/*
 * Walks a loaded package's sections and options in list order and appends them to one string, so
 * that tests can compare two packages, or a package and an expected text, with a plain ==.
 */
#include "dump.h"

// Built by appending only: GCC 12 at -O3 warns falsely (-Wrestrict) on
// "literal" + std::string.
std::string dump_package(const struct uci_package *p)
{
	std::string out;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		struct uci_section *s = uci_to_section(e);
		out += s->type;
		out += ' ';
		// Unnamed sections have a generated name too, which is kept out here.
		out += s->anonymous ? "@" : e->name;
		out += '\n';
		struct uci_element *oe;
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			out += "  ";
			out += oe->name;
			out += '=';
			if (o->type == UCI_TYPE_STRING) {
				out += '\'';
				// Not escaped: it's prints as 'it's'.
				out += o->v.string;
				out += '\'';
			} else {
				out += "[";
				struct uci_element *item;
				bool first = true;
				uci_foreach_element(&o->v.list, item)
				{
					out += first ? "'" : ",'";
					out += item->name;
					out += '\'';
					first = false;
				}
				out += "]";
			}
			out += "\n";
		}
	}
	return out;
}
