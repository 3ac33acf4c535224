/* Names, lookups by name and by "package.section.option" text, and freeing
 * of the parsed elements. */
#include "internal.h"

#include <platform_fault.h>
#include <stdlib.h>
#include <string.h>

/* Checks names, resolves "package.section.option" paths and frees parsed elements. In
   uci_lookup_ptr, split_ptr cuts and checks the text, the package is taken from the context's root
   ring or loaded on a miss, and then section and option are searched in turn. Searches are linear
   and the first match wins. Results point into the package's own tree, so they die with
   uci_free_package, while the names in *ptr are borrowed and not copied. */
static bool name_chars(const char *s, bool dash)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		char c = *s;
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		          (c >= '0' && c <= '9') || c == '_' || (dash && c == '-');
		if (!ok)
			return false;
	}
	return true;
}

bool uci_valid_name(const char *s)
{
	return name_chars(s, false);
}

bool uci_valid_package_name(const char *s)
{
	return name_chars(s, true);
}

bool uci_valid_type(const char *s)
{
	if (!s || !*s)
		return false;
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		/* Only 0x21 to 0x7e pass, so control bytes, space, DEL and non-ASCII bytes are refused. */
		if (c <= ' ' || c > '~')
			return false;
	}
	return true;
}

void uci_free_option(struct uci_option *o)
{
	uci_list_del(&o->e.list);
	/* The type says which member of the union v is live: a ring of items or a single string. */
	if (o->type == UCI_TYPE_LIST) {
		while (!uci_list_empty(&o->v.list)) {
			struct uci_element *item = list_to_element(o->v.list.next);
			uci_list_del(&item->list);
			free(item->name);
			free(item);
		}
	} else {
		free(o->v.string);
	}
	free(o->e.name);
	free(o);
}

void uci_free_package(struct uci_package *p)
{
	while (!uci_list_empty(&p->sections)) {
		struct uci_section *s = uci_to_section(list_to_element(p->sections.next));
		/* uci_free_option unlinks the option it frees, which is what brings this loop to its end. */
		while (!uci_list_empty(&s->options))
			uci_free_option(uci_to_option(list_to_element(s->options.next)));
		uci_list_del(&s->e.list);
		free(s->type);
		free(s->e.name);
		free(s);
	}
	free(p->path);
	free(p->e.name);
	free(p);
}

struct uci_element *uci_find_element(struct uci_list *list, const char *name)
{
	struct uci_element *e;
	uci_foreach_element(list, e)
	{
		if (e->name && !strcmp(e->name, name))
			return e;
	}
	return NULL;
}

struct uci_package *uci_find_package(struct uci_context *ctx, const char *name)
{
	struct uci_element *e = uci_find_element(&ctx->root, name);
	return e ? uci_to_package(e) : NULL;
}

int uci_lookup_next(struct uci_context *ctx, struct uci_element **e, struct uci_list *list,
                    const char *name)
{
	if (!e || !list || !name)
		return uci_set_err(ctx, UCI_ERR_INVAL);
	*e = uci_find_element(list, name);
	/* A miss is recorded in the context here, whereas the uci_lookup_package, _section and _option
	   calls return NULL and leave ctx->err alone. */
	return *e ? UCI_OK : uci_set_err(ctx, UCI_ERR_NOTFOUND);
}

struct uci_package *uci_lookup_package(struct uci_context *ctx, const char *name)
{
	return ctx && name ? uci_find_package(ctx, name) : NULL;
}

struct uci_section *uci_lookup_section(struct uci_context *ctx, struct uci_package *p,
                                       const char *name)
{
	(void)ctx;
	struct uci_element *e = p && name ? uci_find_element(&p->sections, name) : NULL;
	return e ? uci_to_section(e) : NULL;
}

struct uci_option *uci_lookup_option(struct uci_context *ctx, struct uci_section *s,
                                     const char *name)
{
	(void)ctx;
	struct uci_element *e = s && name ? uci_find_element(&s->options, name) : NULL;
	return e ? uci_to_option(e) : NULL;
}

const char *uci_lookup_option_string(struct uci_context *ctx, struct uci_section *s,
                                     const char *name)
{
	struct uci_option *o = uci_lookup_option(ctx, s, name);
	/* For a list, v holds ring pointers, so the type is tested before v is read as a string. */
	return o && o->type == UCI_TYPE_STRING ? o->v.string : NULL;
}

/* "@type[index]": the index-th section of that type (any type when empty),
 * negative indexes counting from the end. false when malformed. */
static bool parse_extended(const char *text, char *type, size_t type_size, long *index)
{
	const char *open = strchr(text, '[');
	/* The distance to '[' counts the '@' plus the type, which equals the room needed for the type
	   and its NUL. In "@interface[-1]" it is 10 for 9 letters; a 64-byte buffer takes types of up
	   to 63. */
	if (text[0] != '@' || !open || (size_t)(open - text) > type_size)
		return false;
	size_t n = (size_t)(open - text - 1);
	memcpy(type, text + 1, n);
	type[n] = 0;
	if (n && !uci_valid_type(type))
		return false;
	char *end;
	*index = strtol(open + 1, &end, 10);
	/* At least one digit must be read and ']' must end the text, so "@x[]" and "@x[1]y" fail. A
	   number too large for long is clamped by strtol and then falls outside the range in
	   find_extended. */
	return end != open + 1 && end[0] == ']' && end[1] == 0;
}

static struct uci_section *find_extended(struct uci_package *p, const char *text)
{
	char type[64];
	long index;
	if (!parse_extended(text, type, sizeof(type), &index))
		return NULL;
	long count = 0;
	struct uci_element *e;
	uci_foreach_element(&p->sections, e)
	{
		if (!type[0] || !strcmp(uci_to_section(e)->type, type))
			count++;
	}
	/* With 3 matches, -1 becomes 2, the last one, while -4 becomes -1 and is refused below. */
	if (index < 0)
		index += count;
	if (index < 0 || index >= count)
		return NULL;
	uci_foreach_element(&p->sections, e)
	{
		/* The index drops only on a matching section, because && skips the decrement for others.
		   Index 2 passes two matches and returns the third. */
		if ((!type[0] || !strcmp(uci_to_section(e)->type, type)) && index-- == 0)
			return uci_to_section(e);
	}
	return NULL;
}

/* Splits str in place into the names of *ptr; 0 or a UCI_ERR_ code. */
static int split_ptr(struct uci_ptr *ptr, char *str, bool extended)
{
	/* The value is cut off before the dots are looked at, so "a.b.c=1.5" keeps "1.5" whole. Only
	   the first '=' splits, and later ones stay in the value. */
	char *eq = strchr(str, '=');
	if (eq) {
		*eq = 0;
		ptr->value = eq + 1;
	}
	const char **field[3] = {&ptr->package, &ptr->section, &ptr->option};
	char *part = str;
	for (int i = 0;; i++) {
		char *dot = strchr(part, '.');
		if (dot)
			*dot = 0;
		/* Testing i here stops a fourth part, as in "a.b.c.d", before it is stored past the end of
		   field. Empty parts, as in "a..b", "a." or an empty text, fail too. */
		if (i == 3 || !*part)
			return UCI_ERR_PARSE;
		*field[i] = part;
		if (!dot)
			break;
		part = dot + 1;
	}
	if (!uci_valid_package_name(ptr->package))
		return UCI_ERR_PARSE;
	if (ptr->section && ptr->section[0] == '@') {
		char type[64];
		long index;
		if (!extended)
			return UCI_ERR_INVAL;
		/* Only the syntax matters here: type and index are dropped, and find_extended parses the
		   text again once the package is known. */
		if (!parse_extended(ptr->section, type, sizeof(type), &index))
			return UCI_ERR_PARSE;
		ptr->flags |= UCI_LOOKUP_EXTENDED;
	} else if (ptr->section && !uci_valid_name(ptr->section)) {
		return UCI_ERR_PARSE;
	}
	if (ptr->option && !uci_valid_name(ptr->option))
		return UCI_ERR_PARSE;
	return UCI_OK;
}

int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *str, bool extended)
{
	if (!ctx || !ptr)
		return uci_set_err(ctx, UCI_ERR_INVAL);
	if (platform_fault_hit("uci_lookup_ptr"))
		return uci_set_err(ctx, UCI_ERR_MEM);
	if (str) {
		/* split_ptr sets only the names it finds, and later tests take NULL to mean that a part
		   was not given. */
		memset(ptr, 0, sizeof(*ptr));
		int rc = split_ptr(ptr, str, extended);
		if (rc) {
			ctx->err_reason[0] = 0; /* not a file's error: no line to show */
			return uci_set_err(ctx, rc);
		}
	} else {
		/* Results of an earlier call are cleared, but the caller's names and value stay. */
		ptr->flags = 0;
		ptr->p = NULL;
		ptr->s = NULL;
		ptr->o = NULL;
		ptr->last = NULL;
		if (!uci_valid_package_name(ptr->package) || (ptr->option && !ptr->section))
			return uci_set_err(ctx, UCI_ERR_INVAL);
	}
	/* The target tells what was asked for, not what was found; it stays UCI_TYPE_OPTION even when
	   the option is missing. */
	ptr->target = ptr->option    ? UCI_TYPE_OPTION
	              : ptr->section ? UCI_TYPE_SECTION
	                             : UCI_TYPE_PACKAGE;

	struct uci_package *p = uci_find_package(ctx, ptr->package);
	if (!p) {
		/* uci_load has already recorded its error. On success the package stays in the context, so
		   the next lookup finds it without reading the file. */
		int rc = uci_load(ctx, ptr->package, &p);
		if (rc)
			return rc;
	}
	ptr->p = p;
	ptr->last = &p->e;
	if (!ptr->section)
		goto complete;

	struct uci_section *s = ptr->flags & UCI_LOOKUP_EXTENDED
	                            ? find_extended(p, ptr->section)
	                            : uci_lookup_section(ctx, p, ptr->section);
	/* A missing part is not an error: last stays at the deepest element found. If "b" is missing
	   in "a.b.c", last is package "a" and both s and o are NULL. */
	if (!s)
		goto done;
	ptr->s = s;
	ptr->last = &s->e;
	/* Replaces text such as "@type[0]" with the section's real name, a string that belongs to the
	   section and lives only as long as it does. */
	if (ptr->flags & UCI_LOOKUP_EXTENDED)
		ptr->section = s->e.name;
	if (!ptr->option)
		goto complete;

	struct uci_option *o = uci_lookup_option(ctx, s, ptr->option);
	if (!o)
		goto done;
	ptr->o = o;
	ptr->last = &o->e;
complete:
	ptr->flags |= UCI_LOOKUP_COMPLETE;
done:
	ptr->flags |= UCI_LOOKUP_DONE;
	return UCI_OK;
}
