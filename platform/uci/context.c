#include "uci.h"

#include <stdlib.h>

struct uci_context *uci_alloc_context(void)
{
	return NULL;
}

void uci_free_context(struct uci_context *ctx)
{
	free(ctx);
}
