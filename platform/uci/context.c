/* Context lifetime, directories and error texts. */
#include "internal.h"

#include <platform_fault.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Creates and destroys contexts, replaces their two directory strings, unloads single packages and
   turns the last error into text. A context owns both strings and each package linked on its root
   ring, so freeing it releases them all. Failing calls store their code in ctx->err through
   uci_set_err, and format_error reads it later; success here leaves an older code in place. */
static const char *const uci_errstr[] = {
    [UCI_OK] = "Success",
    [UCI_ERR_MEM] = "Out of memory",
    [UCI_ERR_INVAL] = "Invalid argument",
    [UCI_ERR_NOTFOUND] = "Entry not found",
    [UCI_ERR_IO] = "I/O error",
    [UCI_ERR_PARSE] = "Parse error",
    [UCI_ERR_DUPLICATE] = "Duplicate entry",
    [UCI_ERR_UNKNOWN] = "Unknown error",
};
_Static_assert(sizeof(uci_errstr) / sizeof(uci_errstr[0]) == UCI_ERR_LAST,
               "one text per error code");

struct uci_context *uci_alloc_context(void)
{
	if (platform_fault_hit("uci_alloc_context"))
		return NULL;
	struct uci_context *ctx = calloc(1, sizeof(*ctx));
	if (!ctx)
		return NULL;
	uci_list_init(&ctx->root);
	ctx->flags = UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA;
	ctx->confdir = strdup(UCI_CONFDIR);
	ctx->savedir = strdup(UCI_SAVEDIR);
	/* One check serves both copies because uci_free_context copes with a half-built context: a
	   failed strdup leaves NULL, which free accepts, and root is already an empty ring. */
	if (!ctx->confdir || !ctx->savedir) {
		uci_free_context(ctx);
		return NULL;
	}
	return ctx;
}

void uci_free_context(struct uci_context *ctx)
{
	if (!ctx)
		return;
	while (!uci_list_empty(&ctx->root)) {
		struct uci_package *p = uci_to_package(list_to_element(ctx->root.next));
		uci_list_del(&p->e.list);
		uci_free_package(p);
	}
	free(ctx->confdir);
	free(ctx->savedir);
	free(ctx);
}

static int set_dir(struct uci_context *ctx, char **field, const char *dir, const char *call)
{
	if (!ctx || !dir || !*dir)
		return uci_set_err(ctx, UCI_ERR_INVAL);
	if (platform_fault_hit(call))
		return uci_set_err(ctx, UCI_ERR_MEM);
	/* Copying before the free keeps the old directory when memory runs out, and lets dir be the
	   current string itself. */
	char *copy = strdup(dir);
	if (!copy)
		return uci_set_err(ctx, UCI_ERR_MEM);
	free(*field);
	*field = copy;
	return UCI_OK;
}

int uci_set_confdir(struct uci_context *ctx, const char *dir)
{
	return set_dir(ctx, ctx ? &ctx->confdir : NULL, dir, "uci_set_confdir");
}

int uci_set_savedir(struct uci_context *ctx, const char *dir)
{
	return set_dir(ctx, ctx ? &ctx->savedir : NULL, dir, "uci_set_savedir");
}

int uci_unload(struct uci_context *ctx, struct uci_package *p)
{
	/* A package of another context is refused, as it would be cut out of that context's ring. */
	if (!ctx || !p || p->ctx != ctx)
		return uci_set_err(ctx, UCI_ERR_INVAL);
	uci_list_del(&p->e.list);
	uci_free_package(p);
	return UCI_OK;
}

/* "prefix: text" plus, after a parse error, where it was found. */
static int format_error(struct uci_context *ctx, char *out, size_t size, const char *prefix)
{
	int err = ctx ? ctx->err : UCI_ERR_INVAL;
	if (err < 0 || err >= UCI_ERR_LAST)
		err = UCI_ERR_UNKNOWN;
	const char *sep = prefix && *prefix ? ": " : "";
	if (!prefix)
		prefix = "";
	/* A malformed lookup text clears err_reason, so it gets the short form below, without a
	   position. */
	if (err == UCI_ERR_PARSE && ctx && ctx->err_reason[0])
		return snprintf(out, size, "%s%s%s (%s) at line %d, byte %d", prefix, sep,
		                uci_errstr[err], ctx->err_reason, ctx->err_line, ctx->err_byte);
	return snprintf(out, size, "%s%s%s", prefix, sep, uci_errstr[err]);
}

void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *str)
{
	/* Measures first: size 0 writes nothing, and n excludes the NUL. "uci: I/O error" gives 14, so
	   15 bytes are allocated. */
	int n = format_error(ctx, NULL, 0, str);
	if (n < 0)
		return;
	char *text = malloc((size_t)n + 1);
	if (!text)
		return;
	format_error(ctx, text, (size_t)n + 1, str);
	if (dest) {
		*dest = text;
		return;
	}
	fprintf(stderr, "%s\n", text);
	free(text);
}

void uci_perror(struct uci_context *ctx, const char *str)
{
	uci_get_errorstr(ctx, NULL, str);
}
