/* Option readers on a caller's libuci context. Everything lives on the
 * stack or in the context, so concurrent calls on separate contexts are
 * independent. A package is loaded by the first lookup (uci_lookup_ptr
 * loads what the context lacks) and stays cached in the context. */
#include "zel_uci.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <zel_logger.h>

#define ZEL_UCI_LOG_LEVEL 3
#define VALUE_SHOWN 40 /* bytes of a bad value quoted in the log */

enum number_result { NUMBER_OK, NUMBER_NOT_WHOLE, NUMBER_OUT_OF_RANGE };

static bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Decimal only, like atoi (no hex or octal), but the whole text must be the
 * number: "12abc", "abc", "" and "0x10" are not whole numbers. */
static enum number_result parse_int(const char *s, int *out)
{
	while (is_space(*s))
		s++;
	bool negative = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	if (*s < '0' || *s > '9')
		return NUMBER_NOT_WHOLE;
	long long limit = negative ? -(long long)INT_MIN : INT_MAX;
	long long v = 0;
	bool overflow = false;
	for (; *s >= '0' && *s <= '9'; s++) {
		v = v * 10 + (*s - '0');
		if (v > limit) {
			overflow = true;
			v = limit; /* keep scanning: the rest must still be digits */
		}
	}
	while (is_space(*s))
		s++;
	if (*s)
		return NUMBER_NOT_WHOLE;
	if (overflow)
		return NUMBER_OUT_OF_RANGE;
	*out = (int)(negative ? -v : v);
	return NUMBER_OK;
}

/* A bounded, printable copy of a configured value for a log line. */
static void shown_value(const char *value, char out[VALUE_SHOWN + 4])
{
	size_t i = 0;
	for (; value[i] && i < VALUE_SHOWN; i++) {
		unsigned char c = (unsigned char)value[i];
		out[i] = c < 0x20 || c == 0x7f ? '?' : (char)c;
	}
	strcpy(out + i, value[i] ? "..." : "");
}

/* The option's text (with `option` NULL: the section's type), or NULL when
 * absent; failures other than a missing package file are logged. */
static const char *find_text(struct uci_context *ctx, const char *package, const char *section,
                             const char *option)
{
	if (!ctx || !package || !section) {
		_log(ZEL_UCI_LOG_LEVEL, "Failed to read uci option: missing argument\n");
		return NULL;
	}
	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	ptr.package = package;
	ptr.section = section;
	ptr.option = option;
	int rc = uci_lookup_ptr(ctx, &ptr, NULL, true);
	if (rc == UCI_ERR_NOTFOUND)
		return NULL;
	if (rc != UCI_OK) {
		char *why = NULL;
		uci_get_errorstr(ctx, &why, "");
		_log(ZEL_UCI_LOG_LEVEL, "Failed to read uci option %s.%s%s%s: %s\n", package,
		     section, option ? "." : "", option ? option : "", why ? why : "error");
		free(why);
		return NULL;
	}
	if (!(ptr.flags & UCI_LOOKUP_COMPLETE))
		return NULL;
	if (!option)
		return ptr.s ? ptr.s->type : NULL;
	if (!ptr.o)
		return NULL;
	if (ptr.o->type != UCI_TYPE_STRING) {
		_log(ZEL_UCI_LOG_LEVEL, "Ignoring %s.%s.%s: a list where one value is expected\n",
		     package, section, option);
		return NULL;
	}
	return ptr.o->v.string;
}

int ucix_get_option_int(struct uci_context *ctx, const char *package, const char *section,
                        const char *option, int def)
{
	if (!option) {
		_log(ZEL_UCI_LOG_LEVEL, "Failed to read uci option: missing argument\n");
		return def;
	}
	const char *text = find_text(ctx, package, section, option);
	if (!text)
		return def;
	int value = def;
	enum number_result r = parse_int(text, &value);
	if (r != NUMBER_OK) {
		char shown[VALUE_SHOWN + 4];
		shown_value(text, shown);
		_log(ZEL_UCI_LOG_LEVEL, "Ignoring %s.%s.%s: '%s' is %s\n", package, section, option,
		     shown, r == NUMBER_NOT_WHOLE ? "not a whole number" : "out of range");
		return def;
	}
	return value;
}

const char *ucix_get_option(struct uci_context *ctx, const char *package, const char *section,
                            const char *option)
{
	return find_text(ctx, package, section, option);
}
