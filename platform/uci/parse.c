#include "uci.h"

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	(void)ctx;
	(void)name;
	if (package)
		*package = NULL;
	return UCI_ERR_NOTFOUND;
}
