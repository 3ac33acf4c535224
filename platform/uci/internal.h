/* Shared inside the configuration reader: the context record, list and
 * element helpers, error recording. Not installed with the library. */
#ifndef UCI_INTERNAL_H
#define UCI_INTERNAL_H

#include "uci.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UCI_REASON_MAX 80

struct uci_context {
	struct uci_list root; /* loaded packages */
	char *confdir;
	char *savedir;
	int flags;
	int err; /* result of the last failed call */
	/* where the last parse error was found */
	char err_reason[UCI_REASON_MAX];
	int err_line;
	int err_byte;
};

static inline void uci_list_init(struct uci_list *l)
{
	l->next = l;
	l->prev = l;
}

static inline void uci_list_add_tail(struct uci_list *head, struct uci_list *l)
{
	l->prev = head->prev;
	l->next = head;
	head->prev->next = l;
	head->prev = l;
}

static inline void uci_list_del(struct uci_list *l)
{
	l->prev->next = l->next;
	l->next->prev = l->prev;
	uci_list_init(l);
}

/* Records `err` as the context's last error and returns it. */
static inline int uci_set_err(struct uci_context *ctx, int err)
{
	if (ctx)
		ctx->err = err;
	return err;
}

/* Frees a package and everything in it (the package must be unlinked). */
void uci_free_package(struct uci_package *p);

/* Frees an option and its value or items (unlinks it first). */
void uci_free_option(struct uci_option *o);

/* The first element of `list` called `name`, or NULL; unnamed elements
 * never match. */
struct uci_element *uci_find_element(struct uci_list *list, const char *name);

/* The loaded package called `name`, or NULL. */
struct uci_package *uci_find_package(struct uci_context *ctx, const char *name);

/* Name rules: sections and options letters, digits and '_'; packages also
 * '-'; section types printable ASCII without spaces. Non-empty. */
bool uci_valid_name(const char *s);
bool uci_valid_package_name(const char *s);
bool uci_valid_type(const char *s);

/* Parses `len` bytes of package text as package `name` (with `path`, which
 * may be NULL) and adds it to the context. Same results as uci_load for
 * parse errors and memory; used by uci_load and by the fuzzer. */
int uci_parse_buffer(struct uci_context *ctx, const char *name, const char *path, const char *buf,
                     size_t len, struct uci_package **package);

#ifdef __cplusplus
}
#endif

#endif
