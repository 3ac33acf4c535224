// What the libuci and option-helper tests share: a reader context that frees
// itself, pointed at a test's private configuration directory.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <uci.h>

#include "config_dir.h"

struct ContextFree {
	void operator()(struct uci_context *ctx) const
	{
		uci_free_context(ctx);
	}
};
using Context = std::unique_ptr<struct uci_context, ContextFree>;

// A fresh context reading packages from `dir`; empty (and a test failure)
// when the context cannot be made.
inline Context context_in(const ConfigDir &dir)
{
	Context ctx(uci_alloc_context());
	EXPECT_TRUE(ctx);
	if (ctx) {
		EXPECT_EQ(uci_set_confdir(ctx.get(), dir.dir().c_str()), UCI_OK);
	}
	return ctx;
}
