#include "uci.h"

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	(void)ctx;
	(void)ptr;
	(void)str;
	(void)extended;
	return UCI_ERR_NOTFOUND;
}
