// A context reads from the gateway's /etc/config unless told otherwise.
// Runs inside the sandbox, where /etc/config is a private empty directory.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <uci.h>

TEST(UciDefaultDir, ReadsEtcConfig)
{
	{
		std::ofstream("/etc/config/pkg") << "config dev main\n\toption a 'from etc'\n";
	}
	struct uci_context *ctx = uci_alloc_context();
	ASSERT_NE(ctx, nullptr);
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, "pkg", &p), UCI_OK);
	EXPECT_EQ(std::string(p->path), "/etc/config/pkg");
	EXPECT_STREQ(uci_lookup_option_string(ctx, uci_lookup_section(ctx, p, "main"), "a"),
		     "from etc");
	EXPECT_EQ(uci_load(ctx, "missing", &p), UCI_ERR_NOTFOUND);
	uci_free_context(ctx);
}
