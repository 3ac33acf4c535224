/* The package file format: one statement per line, words unquoted,
 * 'single quoted' (literal) or "double quoted" (backslash escapes), pieces
 * of a word joined without space, '#' starting a comment outside quotes, a
 * backslash at line end joining lines. Parsing is strict: the first error
 * fails the whole load and nothing of the package is kept. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <platform_fault.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_WORDS 4 /* keyword and three arguments; a fourth is an error */

struct parser {
	struct uci_context *ctx;
	const char *buf;
	size_t len;
	size_t pos;
	int line;
	size_t line_start;

	struct uci_package *p;
	struct uci_section *section; /* the section statements go into */

	char *scratch; /* the words of the current statement, NUL-separated */
	size_t used;
	size_t cap;
	size_t word[MAX_WORDS];
	int nwords;
	int stmt_line; /* where the current statement began */
	int stmt_byte;

	int err; /* UCI_OK until the first error */
};

static int peek(const struct parser *ps)
{
	return ps->pos < ps->len ? (unsigned char)ps->buf[ps->pos] : -1;
}

static int peek_at(const struct parser *ps, size_t ahead)
{
	return ps->pos + ahead < ps->len ? (unsigned char)ps->buf[ps->pos + ahead] : -1;
}

static void advance(struct parser *ps, size_t n)
{
	while (n-- && ps->pos < ps->len) {
		if (ps->buf[ps->pos++] == '\n') {
			ps->line++;
			ps->line_start = ps->pos;
		}
	}
}

static int byte_in_line(const struct parser *ps)
{
	return (int)(ps->pos - ps->line_start) + 1;
}

static int fail_at(struct parser *ps, const char *reason, int line, int byte)
{
	struct uci_context *ctx = ps->ctx;
	if (ps->err)
		return -1;
	ps->err = UCI_ERR_PARSE;
	snprintf(ctx->err_reason, sizeof(ctx->err_reason), "%s", reason);
	ctx->err_line = line;
	ctx->err_byte = byte;
	return -1;
}

/* An error at the current position (inside a word). */
static int fail_here(struct parser *ps, const char *reason)
{
	return fail_at(ps, reason, ps->line, byte_in_line(ps));
}

/* An error of the current statement as a whole. */
static int fail_stmt(struct parser *ps, const char *reason)
{
	return fail_at(ps, reason, ps->stmt_line, ps->stmt_byte);
}

static int fail_mem(struct parser *ps)
{
	if (!ps->err)
		ps->err = UCI_ERR_MEM;
	ps->ctx->err_reason[0] = 0;
	return -1;
}

static int put(struct parser *ps, char c)
{
	if (ps->used == ps->cap) {
		size_t cap = ps->cap ? ps->cap * 2 : 128;
		char *grown = realloc(ps->scratch, cap);
		if (!grown)
			return fail_mem(ps);
		ps->scratch = grown;
		ps->cap = cap;
	}
	ps->scratch[ps->used++] = c;
	return 0;
}

/* A backslash and a line end (LF or CR LF) at the position: skip them. */
static bool skip_line_join(struct parser *ps)
{
	if (peek(ps) != '\\')
		return false;
	if (peek_at(ps, 1) == '\n') {
		advance(ps, 2);
		return true;
	}
	if (peek_at(ps, 1) == '\r' && peek_at(ps, 2) == '\n') {
		advance(ps, 3);
		return true;
	}
	return false;
}

static bool is_blank(int c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

static int read_single_quoted(struct parser *ps)
{
	int line = ps->line, byte = byte_in_line(ps);
	advance(ps, 1);
	for (;;) {
		int c = peek(ps);
		if (c < 0)
			return fail_at(ps, "unterminated '", line, byte);
		advance(ps, 1);
		if (c == '\'')
			return 0;
		if (put(ps, (char)c))
			return -1;
	}
}

static int read_double_quoted(struct parser *ps)
{
	int line = ps->line, byte = byte_in_line(ps);
	advance(ps, 1);
	for (;;) {
		int c = peek(ps);
		if (c < 0)
			return fail_at(ps, "unterminated \"", line, byte);
		if (c == '"') {
			advance(ps, 1);
			return 0;
		}
		if (c == '\\') {
			if (skip_line_join(ps))
				continue;
			advance(ps, 1);
			c = peek(ps);
			if (c < 0)
				return fail_at(ps, "unterminated \"", line, byte);
		}
		advance(ps, 1);
		if (put(ps, (char)c))
			return -1;
	}
}

/* One word up to a blank, a line end or a comment; stored NUL-terminated. */
static int read_word(struct parser *ps)
{
	for (;;) {
		int c = peek(ps);
		if (c < 0 || c == '\n' || c == '#' || is_blank(c))
			return put(ps, 0);
		if (c == '\'') {
			if (read_single_quoted(ps))
				return -1;
		} else if (c == '"') {
			if (read_double_quoted(ps))
				return -1;
		} else if (c == '\\') {
			if (skip_line_join(ps))
				continue;
			advance(ps, 1);
			c = peek(ps);
			if (c < 0)
				continue;
			advance(ps, 1);
			if (put(ps, (char)c))
				return -1;
		} else {
			advance(ps, 1);
			if (put(ps, (char)c))
				return -1;
		}
	}
}

/* The words of the next statement: 1 when there is one, 0 at the end of
 * the text, -1 on error. ps->nwords counts all words, even beyond MAX_WORDS. */
static int read_statement(struct parser *ps)
{
	ps->used = 0;
	ps->nwords = 0;
	for (;;) {
		int c = peek(ps);
		if (is_blank(c)) {
			advance(ps, 1);
		} else if (skip_line_join(ps)) {
		} else if (c < 0) {
			return ps->nwords > 0;
		} else if (c == '\n') {
			advance(ps, 1);
			if (ps->nwords > 0)
				return 1;
		} else if (c == '#') {
			while (peek(ps) >= 0 && peek(ps) != '\n')
				advance(ps, 1);
		} else {
			if (ps->nwords == 0) {
				ps->stmt_line = ps->line;
				ps->stmt_byte = byte_in_line(ps);
			}
			if (ps->nwords < MAX_WORDS)
				ps->word[ps->nwords] = ps->used;
			ps->nwords++;
			if (read_word(ps))
				return -1;
		}
	}
}

static const char *word(const struct parser *ps, int i)
{
	return ps->scratch + ps->word[i];
}

static bool valid_value(const char *s)
{
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c < 0x20 && c != '\t' && c != '\r' && c != '\n')
			return false;
	}
	return true;
}

static struct uci_element *new_element(size_t size, enum uci_type type, const char *name)
{
	struct uci_element *e = calloc(1, size);
	if (!e)
		return NULL;
	uci_list_init(&e->list);
	e->type = type;
	if (name) {
		e->name = strdup(name);
		if (!e->name) {
			free(e);
			return NULL;
		}
	}
	return e;
}

/* D. J. Bernstein's string hash (h * 33 + c from 5381), kept to 31 bits.
 * Types are printable ASCII, so the signedness of char cannot matter. */
static uint32_t djb_hash(const char *s)
{
	uint32_t h = 5381;
	for (; *s; s++)
		h = h * 33 + (unsigned char)*s;
	return h & 0x7fffffff;
}

/* Gives a new unnamed section the name OpenWrt's libuci gives it, so that a
 * name its tools print (uci show -X, rpcd, LuCI) is found here too: "cfg",
 * the package's section count including this one (two hex digits or more;
 * named sections count, repeats that merge do not), then four hex digits
 * of a hash of the type alone. */
static int name_anonymous(struct parser *ps, struct uci_section *s)
{
	char name[24];
	snprintf(name, sizeof(name), "cfg%02x%04x", (unsigned)ps->p->n_section,
	         (unsigned)(djb_hash(s->type) & 0xffff));
	s->e.name = strdup(name);
	return s->e.name ? 0 : -1;
}

static int stmt_config(struct parser *ps)
{
	if (ps->nwords < 2)
		return fail_stmt(ps, "missing section type");
	if (ps->nwords > 3)
		return fail_stmt(ps, "too many arguments");
	ps->section = NULL;
	const char *type = word(ps, 1);
	const char *name = ps->nwords == 3 ? word(ps, 2) : "";
	if (!uci_valid_type(type))
		return fail_stmt(ps, "invalid section type");
	if (*name && !uci_valid_name(name))
		return fail_stmt(ps, "invalid section name");
	if (*name) {
		struct uci_element *e = uci_find_element(&ps->p->sections, name);
		if (e) {
			struct uci_section *s = uci_to_section(e);
			if (strcmp(s->type, type))
				return fail_stmt(ps, "section redefined with another type");
			ps->section = s;
			return 0;
		}
	}
	struct uci_section *s =
	    (struct uci_section *)new_element(sizeof(*s), UCI_TYPE_SECTION, *name ? name : NULL);
	if (!s)
		return fail_mem(ps);
	uci_list_init(&s->options);
	s->package = ps->p;
	s->anonymous = !*name;
	s->type = strdup(type);
	ps->p->n_section++;
	if (!s->type || (!*name && name_anonymous(ps, s))) {
		free(s->type);
		free(s->e.name);
		free(s);
		return fail_mem(ps);
	}
	uci_list_add_tail(&ps->p->sections, &s->e.list);
	ps->section = s;
	return 0;
}

static struct uci_element *new_item(const char *value)
{
	return new_element(sizeof(struct uci_element), UCI_TYPE_ITEM, value);
}

static void free_items(struct uci_list *list)
{
	while (!uci_list_empty(list)) {
		struct uci_element *item = list_to_element(list->next);
		uci_list_del(&item->list);
		free(item->name);
		free(item);
	}
}

static int set_option(struct parser *ps, struct uci_option *o, const char *key, const char *value)
{
	if (!*value) /* OpenWrt's libuci ignores it: no option, nor a change */
		return 0;
	char *copy = strdup(value);
	if (!copy)
		return fail_mem(ps);
	if (!o) {
		o = (struct uci_option *)new_element(sizeof(*o), UCI_TYPE_OPTION, key);
		if (!o) {
			free(copy);
			return fail_mem(ps);
		}
		o->section = ps->section;
		uci_list_add_tail(&ps->section->options, &o->e.list);
	} else if (o->type == UCI_TYPE_LIST) {
		free_items(&o->v.list);
	} else {
		free(o->v.string);
	}
	o->type = UCI_TYPE_STRING;
	o->v.string = copy;
	return 0;
}

static int add_list_item(struct parser *ps, struct uci_option *o, const char *key,
                         const char *value)
{
	struct uci_element *item = new_item(value);
	if (!item)
		return fail_mem(ps);
	if (!o) {
		o = (struct uci_option *)new_element(sizeof(*o), UCI_TYPE_OPTION, key);
		if (!o) {
			free(item->name);
			free(item);
			return fail_mem(ps);
		}
		o->section = ps->section;
		o->type = UCI_TYPE_LIST;
		uci_list_init(&o->v.list);
		uci_list_add_tail(&ps->section->options, &o->e.list);
	} else if (o->type == UCI_TYPE_STRING) {
		/* a plain option followed by list items becomes a list, its
		 * value the first item */
		struct uci_element *first = new_item(o->v.string);
		if (!first) {
			free(item->name);
			free(item);
			return fail_mem(ps);
		}
		free(o->v.string);
		o->type = UCI_TYPE_LIST;
		uci_list_init(&o->v.list);
		uci_list_add_tail(&o->v.list, &first->list);
	}
	uci_list_add_tail(&o->v.list, &item->list);
	return 0;
}

static int stmt_option(struct parser *ps, bool list)
{
	if (!ps->section)
		return fail_stmt(ps, "option or list before the first section");
	if (ps->nwords < 3)
		return fail_stmt(ps, ps->nwords < 2 ? "missing option name" : "missing value");
	if (ps->nwords > 3)
		return fail_stmt(ps, "too many arguments");
	const char *key = word(ps, 1), *value = word(ps, 2);
	if (!uci_valid_name(key))
		return fail_stmt(ps, "invalid option name");
	if (!valid_value(value))
		return fail_stmt(ps, "invalid character in value");
	struct uci_element *e = uci_find_element(&ps->section->options, key);
	struct uci_option *o = e ? uci_to_option(e) : NULL;
	return list ? add_list_item(ps, o, key, value) : set_option(ps, o, key, value);
}

static int stmt_package(struct parser *ps)
{
	if (ps->nwords != 2)
		return fail_stmt(ps,
		                 ps->nwords < 2 ? "missing package name" : "too many arguments");
	if (!uci_valid_package_name(word(ps, 1)))
		return fail_stmt(ps, "invalid package name");
	/* the package is the file being loaded; the statement names it again */
	return 0;
}

static int run_statement(struct parser *ps)
{
	const char *kw = word(ps, 0);
	if (!strcmp(kw, "config") || !strcmp(kw, "c"))
		return stmt_config(ps);
	if (!strcmp(kw, "option") || !strcmp(kw, "o"))
		return stmt_option(ps, false);
	if (!strcmp(kw, "list") || !strcmp(kw, "l"))
		return stmt_option(ps, true);
	if (!strcmp(kw, "package") || !strcmp(kw, "p"))
		return stmt_package(ps);
	return fail_stmt(ps, "unknown keyword");
}

/* A NUL byte cannot be part of any name or value. */
static int check_nul(struct parser *ps)
{
	const char *nul = memchr(ps->buf, 0, ps->len);
	if (!nul)
		return 0;
	advance(ps, (size_t)(nul - ps->buf));
	return fail_here(ps, "invalid character");
}

static struct uci_package *new_package(struct uci_context *ctx, const char *name, const char *path)
{
	struct uci_package *p =
	    (struct uci_package *)new_element(sizeof(*p), UCI_TYPE_PACKAGE, name);
	if (!p)
		return NULL;
	uci_list_init(&p->sections);
	uci_list_init(&p->delta);
	uci_list_init(&p->saved_delta);
	p->ctx = ctx;
	if (path) {
		p->path = strdup(path);
		if (!p->path) {
			uci_free_package(p);
			return NULL;
		}
	}
	return p;
}

int uci_parse_buffer(struct uci_context *ctx, const char *name, const char *path, const char *buf,
                     size_t len, struct uci_package **package)
{
	if (package)
		*package = NULL;
	ctx->err_reason[0] = 0;
	struct parser ps = {.ctx = ctx, .buf = buf, .len = len, .line = 1};
	ps.p = new_package(ctx, name, path);
	if (!ps.p)
		return uci_set_err(ctx, UCI_ERR_MEM);
	if (!check_nul(&ps)) {
		while (read_statement(&ps) > 0 && !run_statement(&ps)) {
		}
	}
	free(ps.scratch);
	if (ps.err) {
		uci_free_package(ps.p);
		return uci_set_err(ctx, ps.err);
	}
	uci_list_add_tail(&ctx->root, &ps.p->e.list);
	if (package)
		*package = ps.p;
	return UCI_OK;
}

/* Reads a whole file; 0 or a UCI_ERR_ code. */
static int read_file(const char *path, char **out, size_t *out_len)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT || errno == ENOTDIR ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
	int rc = UCI_OK;
	struct stat st;
	char *buf = NULL;
	size_t len = 0, cap = 0;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
		rc = UCI_ERR_IO;
		goto out;
	}
	for (;;) {
		if (len == cap) {
			cap = cap ? cap * 2 : (size_t)st.st_size + 1;
			char *grown = realloc(buf, cap);
			if (!grown) {
				rc = UCI_ERR_MEM;
				goto out;
			}
			buf = grown;
		}
		ssize_t n = read(fd, buf + len, cap - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			rc = UCI_ERR_IO;
			goto out;
		}
		if (n == 0)
			break;
		len += (size_t)n;
	}
out:
	close(fd);
	if (rc) {
		free(buf);
		return rc;
	}
	*out = buf;
	*out_len = len;
	return UCI_OK;
}

int uci_load(struct uci_context *ctx, const char *name, struct uci_package **package)
{
	if (package)
		*package = NULL;
	if (!ctx || !name)
		return uci_set_err(ctx, UCI_ERR_INVAL);
	if (platform_fault_hit("uci_load"))
		return uci_set_err(ctx, UCI_ERR_IO);

	bool is_path = name[0] == '/' || !strncmp(name, "./", 2);
	const char *pkg = is_path ? strrchr(name, '/') + 1 : name;
	if (!uci_valid_package_name(pkg))
		return uci_set_err(ctx, UCI_ERR_INVAL);
	if (uci_find_package(ctx, pkg))
		return uci_set_err(ctx, UCI_ERR_DUPLICATE);

	char *path = NULL;
	if (is_path) {
		path = strdup(name);
	} else {
		size_t n = strlen(ctx->confdir) + strlen(pkg) + 2;
		path = malloc(n);
		if (path)
			snprintf(path, n, "%s/%s", ctx->confdir, pkg);
	}
	if (!path)
		return uci_set_err(ctx, UCI_ERR_MEM);
	char *buf = NULL;
	size_t len = 0;
	int rc = read_file(path, &buf, &len);
	if (rc == UCI_OK)
		rc = uci_parse_buffer(ctx, pkg, path, buf, len, package);
	free(buf);
	free(path);
	return uci_set_err(ctx, rc);
}
