#include "zel_uci.h"

int ucix_get_option_int(struct uci_context *ctx, const char *package, const char *section,
			const char *option, int def)
{
	(void)ctx;
	(void)package;
	(void)section;
	(void)option;
	return def;
}

const char *ucix_get_option(struct uci_context *ctx, const char *package, const char *section,
			    const char *option)
{
	(void)ctx;
	(void)package;
	(void)section;
	(void)option;
	return NULL;
}
