// A loaded package as text, so that a test compares the whole result at
// once: one line per section, "type name" (name "-" while unnamed is not
// shown: anonymous sections print "type @"), then one line per option,
// "  key='value'" or "  key=['a','b']".
#pragma once

#include <string>
#include <uci.h>

std::string dump_package(const struct uci_package *p);
