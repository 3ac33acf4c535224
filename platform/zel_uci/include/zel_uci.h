/* Reads single options of configuration packages through a libuci context
 * that the caller allocates, keeps and frees. No state of its own: threads
 * may call it at once, each with its own context. */
#ifndef ZEL_UCI_H
#define ZEL_UCI_H

#include <uci.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The option's value as a decimal whole number (optional sign, blanks around
 * it allowed), or `def` when the package, section or option is absent. A
 * value that is not such a number, or lies outside the range of int, or a
 * list, counts as absent and is logged at level 3. Loads the package into
 * `ctx` on first use; a package that fails to load is logged at level 3. */
int ucix_get_option_int(struct uci_context *ctx, const char *package, const char *section,
                        const char *option, int def);

/* The option's text, or NULL when the package, section or option is absent
 * (a list is logged at level 3 and gives NULL); with `option` NULL, the
 * section's type. The text belongs to `ctx` and stays valid until the
 * package is unloaded or the context freed. */
const char *ucix_get_option(struct uci_context *ctx, const char *package, const char *section,
                            const char *option);

#ifdef __cplusplus
}
#endif

#endif
