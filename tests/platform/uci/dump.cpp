#include "dump.h"

std::string dump_package(const struct uci_package *p)
{
	std::string out;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		struct uci_section *s = uci_to_section(e);
		out += std::string(s->type) + " " + (s->anonymous ? std::string("@") : e->name) + "\n";
		struct uci_element *oe;
		uci_foreach_element(&s->options, oe)
		{
			struct uci_option *o = uci_to_option(oe);
			out += "  " + std::string(oe->name) + "=";
			if (o->type == UCI_TYPE_STRING) {
				out += "'" + std::string(o->v.string) + "'";
			} else {
				out += "[";
				struct uci_element *item;
				bool first = true;
				uci_foreach_element(&o->v.list, item)
				{
					out += (first ? "'" : ",'") + std::string(item->name) + "'";
					first = false;
				}
				out += "]";
			}
			out += "\n";
		}
	}
	return out;
}
