/* Reader of OpenWrt configuration files: a context caches the packages it
 * loaded from "<confdir>/<package>", and lookups walk the parsed elements.
 * A context has no lock: one thread at a time per context; separate contexts
 * share nothing and may be used by separate threads at once. */
#ifndef __LIBUCI_H
#define __LIBUCI_H

#ifdef __cplusplus
extern "C" {
#endif

#include "uci_config.h"

#include <stdbool.h>
#include <stddef.h>

#define UCI_CONFDIR "/etc/config"
#define UCI_SAVEDIR "/tmp/.uci"
#define UCI_DIRMODE 0700
#define UCI_FILEMODE 0600

enum {
	UCI_OK = 0,
	UCI_ERR_MEM,
	UCI_ERR_INVAL,
	UCI_ERR_NOTFOUND,
	UCI_ERR_IO,
	UCI_ERR_PARSE,
	UCI_ERR_DUPLICATE,
	UCI_ERR_UNKNOWN,
	UCI_ERR_LAST
};

/* Doubly linked ring; an empty list points at itself. */
struct uci_list {
	struct uci_list *next;
	struct uci_list *prev;
};

struct uci_ptr;
struct uci_element;
struct uci_package;
struct uci_section;
struct uci_option;
struct uci_delta;
struct uci_context;
struct uci_backend;
struct uci_parse_context;

enum uci_type {
	UCI_TYPE_UNSPEC = 0,
	UCI_TYPE_DELTA = 1,
	UCI_TYPE_PACKAGE = 2,
	UCI_TYPE_SECTION = 3,
	UCI_TYPE_OPTION = 4,
	UCI_TYPE_PATH = 5,
	UCI_TYPE_BACKEND = 6,
	UCI_TYPE_ITEM = 7,
	UCI_TYPE_HOOK = 8,
};

enum uci_option_type {
	UCI_TYPE_STRING = 0,
	UCI_TYPE_LIST = 1,
};

enum uci_flags {
	UCI_FLAG_STRICT = (1 << 0),      /* a parse error fails the load */
	UCI_FLAG_PERROR = (1 << 1),      /* print parse errors */
	UCI_FLAG_EXPORT_NAME = (1 << 2), /* export the names of unnamed sections */
	UCI_FLAG_SAVED_DELTA = (1 << 3), /* track saved changes */
};

struct uci_element {
	struct uci_list list;
	enum uci_type type;
	char *name;
};

struct uci_package {
	struct uci_element e;
	struct uci_list sections;
	struct uci_context *ctx;
	bool has_delta;
	char *path;

	/* private: */
	struct uci_backend *backend;
	void *priv;
	int n_section;
	struct uci_list delta;
	struct uci_list saved_delta;
};

struct uci_section {
	struct uci_element e;
	struct uci_list options;
	struct uci_package *package;
	bool anonymous;
	char *type;
};

struct uci_option {
	struct uci_element e;
	struct uci_section *section;
	enum uci_option_type type;
	union {
		struct uci_list list; /* items: elements whose name is the value */
		char *string;
	} v;
};

struct uci_ptr {
	enum uci_type target;
	enum {
		UCI_LOOKUP_DONE = (1 << 0),
		UCI_LOOKUP_COMPLETE = (1 << 1),
		UCI_LOOKUP_EXTENDED = (1 << 2),
	} flags;

	struct uci_package *p;
	struct uci_section *s;
	struct uci_option *o;
	struct uci_element *last;

	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

/* A new context reading from UCI_CONFDIR, or NULL when out of memory.
 * Release it with uci_free_context. */
struct uci_context *uci_alloc_context(void);

/* Frees the context and every package loaded into it: every pointer obtained
 * from it dies with it. NULL is accepted. */
void uci_free_context(struct uci_context *ctx);

/* Prints "str: <last error>" to standard error. */
void uci_perror(struct uci_context *ctx, const char *str);

/* Stores in *dest a malloc'd text "str: <last error>" (the caller frees it),
 * or prints nothing and leaves *dest alone when out of memory. With dest NULL
 * it prints the text like uci_perror. */
void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *str);

/* Parses "<confdir>/<name>" (a name starting with "/" or "./" is a path
 * whose file name becomes the package name) and adds the package to the
 * context; *package (when not NULL) gets it, or NULL on failure.
 * UCI_ERR_INVAL bad name, UCI_ERR_DUPLICATE already loaded in this context,
 * UCI_ERR_NOTFOUND no such file, UCI_ERR_IO unreadable, UCI_ERR_PARSE a
 * syntax error anywhere (nothing is loaded), UCI_ERR_MEM out of memory. */
int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package);

/* Removes a loaded package from its context and frees it. */
int uci_unload(struct uci_context *ctx, struct uci_package *p);

/* Resolves "package[.section[.option]][=value]" given in str, which is
 * split in place (pass a writable copy; *ptr is cleared first), or, with str
 * NULL, the names already set in *ptr. Loads the package when it is not
 * loaded yet. With `extended`, a section may be given as "@type[index]"
 * (negative indexes count from the end). A missing section or option is
 * UCI_OK without UCI_LOOKUP_COMPLETE in ptr->flags; UCI_ERR_NOTFOUND no
 * package file, UCI_ERR_PARSE malformed text or load, UCI_ERR_INVAL bad
 * names or "@" syntax without `extended`. */
int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended);

/* Finds the element called `name` in `list` (packages, sections, options).
 * UCI_OK with *e set, UCI_ERR_NOTFOUND, UCI_ERR_INVAL for NULL arguments. */
int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name);

/* Directory of the package files; the text is copied. */
int uci_set_confdir(struct uci_context *ctx, const char *dir);

/* Directory of saved changes; kept for the API, this reader applies none. */
int uci_set_savedir(struct uci_context *ctx, const char *dir);

/* The loaded package, section or option of that name, or NULL. */
struct uci_package *uci_lookup_package(struct uci_context *ctx, const char *name);
struct uci_section *uci_lookup_section(struct uci_context *ctx, struct uci_package *p,
                                       const char *name);
struct uci_option *uci_lookup_option(struct uci_context *ctx, struct uci_section *s,
                                     const char *name);

/* The text of a plain option, or NULL when it is absent or a list. */
const char *uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s,
                                     const char *name);

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

#define list_to_element(ptr) container_of(ptr, struct uci_element, list)

/* Walks the elements of a list; _ptr is a struct uci_element *. */
#define uci_foreach_element(_list, _ptr)                                                           \
	for (_ptr = list_to_element((_list)->next); &_ptr->list != (_list);                        \
	     _ptr = list_to_element(_ptr->list.next))

/* Like uci_foreach_element; the current element may be removed. */
#define uci_foreach_element_safe(_list, _tmp, _ptr)                                                \
	for (_ptr = list_to_element((_list)->next), _tmp = list_to_element(_ptr->list.next);       \
	     &_ptr->list != (_list); _ptr = _tmp, _tmp = list_to_element(_ptr->list.next))

#define uci_list_empty(list) ((list)->next == (list))

#define uci_type_package UCI_TYPE_PACKAGE
#define uci_type_section UCI_TYPE_SECTION
#define uci_type_option UCI_TYPE_OPTION

#define uci_to_package(ptr) container_of(ptr, struct uci_package, e)
#define uci_to_section(ptr) container_of(ptr, struct uci_section, e)
#define uci_to_option(ptr) container_of(ptr, struct uci_option, e)

#ifdef __cplusplus
}
#endif

#endif
