/* The configuration reader's command line: OpenWrt's `uci get` and
 * `uci show`, with the same output and exit status, over the stand-in
 * library. It never writes, so the other commands of OpenWrt's tool are not
 * here. */
#include <dirent.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uci.h>

struct cli {
	const char *prog;
	const char *confdir;
	bool quiet;
	bool real_names; /* -X: generated names instead of @type[index] */
};

static int usage(const char *prog)
{
	fprintf(stderr,
	        "Usage: %s [<options>] <command> [<arguments>]\n"
	        "\n"
	        "Commands:\n"
	        "\tshow       [<config>[.<section>[.<option>]]]\n"
	        "\tget        <config>.<section>[.<option>]\n"
	        "\n"
	        "Options:\n"
	        "\t-c <path>  set the search path for config files (default: %s)\n"
	        "\t-p <path>  accepted; saved changes are not read\n"
	        "\t-P <path>  accepted; saved changes are not read\n"
	        "\t-q         quiet mode (don't print error messages)\n"
	        "\t-s         strict mode (stop on parser errors, always on)\n"
	        "\t-X         do not use extended syntax on 'show'\n"
	        "\n",
	        prog, UCI_CONFDIR);
	return 255;
}

/* libuci's error of the last call, unless quiet. Returns the exit status. */
static int failed(const struct cli *cli, struct uci_context *ctx)
{
	if (!cli->quiet)
		uci_perror(ctx, cli->prog);
	return 1;
}

/* A lookup that resolved only part of its text. */
static int not_found(const struct cli *cli)
{
	if (!cli->quiet)
		fprintf(stderr, "%s: Entry not found\n", cli->prog);
	return 1;
}

/* 'text' with each quote written as '\'' */
static void put_quoted(const char *s)
{
	putchar('\'');
	for (; *s; s++) {
		if (*s == '\'')
			fputs("'\\''", stdout);
		else
			putchar(*s);
	}
	putchar('\'');
}

/* "package.name", or "package.@type[index]" for an unnamed section. */
static void put_section_ref(const struct uci_section *s, bool real_name)
{
	printf("%s.", s->package->e.name);
	if (!s->anonymous || real_name) {
		fputs(s->e.name, stdout);
		return;
	}
	int index = 0;
	struct uci_element *e;
	uci_foreach_element(&s->package->sections, e)
	{
		if (uci_to_section(e) == s)
			break;
		if (!strcmp(uci_to_section(e)->type, s->type))
			index++;
	}
	printf("@%s[%d]", s->type, index);
}

static void show_option(const struct uci_option *o, bool real_name)
{
	put_section_ref(o->section, real_name);
	printf(".%s=", o->e.name);
	if (o->type == UCI_TYPE_STRING) {
		put_quoted(o->v.string);
	} else {
		struct uci_element *item;
		bool first = true;
		uci_foreach_element(&o->v.list, item)
		{
			if (!first)
				putchar(' ');
			put_quoted(item->name);
			first = false;
		}
	}
	putchar('\n');
}

static void show_section(const struct uci_section *s, bool real_name)
{
	put_section_ref(s, real_name);
	printf("=%s\n", s->type);
	struct uci_element *e;
	uci_foreach_element(&s->options, e) show_option(uci_to_option(e), real_name);
}

static void show_package(const struct uci_package *p, bool real_names)
{
	struct uci_element *e;
	uci_foreach_element(&p->sections, e) show_section(uci_to_section(e), real_names);
}

static int skip_hidden(const struct dirent *d)
{
	return d->d_name[0] != '.';
}

/* Every package of the configuration directory, in name order. */
static int show_all(const struct cli *cli, struct uci_context *ctx)
{
	struct dirent **names = NULL;
	int n = scandir(cli->confdir, &names, skip_hidden, alphasort);
	int rc = 0, shown = 0;
	for (int i = 0; i < n; i++) {
		char path[4096];
		struct stat st;
		int len = snprintf(path, sizeof(path), "%s/%s", cli->confdir, names[i]->d_name);
		if (len > 0 && (size_t)len < sizeof(path) && !stat(path, &st) && S_ISREG(st.st_mode)) {
			struct uci_package *p = NULL;
			int loaded = uci_load(ctx, names[i]->d_name, &p);
			if (loaded == UCI_OK) {
				show_package(p, cli->real_names);
				shown++;
			} else if (loaded != UCI_ERR_INVAL) { /* INVAL: not a package name */
				rc = failed(cli, ctx);
			}
		}
		free(names[i]);
	}
	free(names);
	if (!shown && !rc)
		rc = not_found(cli);
	return rc;
}

static int cmd_show(const struct cli *cli, struct uci_context *ctx, const char *arg)
{
	if (!arg)
		return show_all(cli, ctx);
	char *text = strdup(arg);
	struct uci_ptr ptr;
	int rc;
	if (!text) {
		fprintf(stderr, "%s: Out of memory\n", cli->prog);
		return 1;
	}
	if (uci_lookup_ptr(ctx, &ptr, text, true) != UCI_OK)
		rc = failed(cli, ctx);
	else if (!(ptr.flags & UCI_LOOKUP_COMPLETE))
		rc = not_found(cli);
	else {
		/* a section or option asked for by itself shows its own name,
		 * also when it was given as @type[index] */
		if (ptr.o)
			show_option(ptr.o, true);
		else if (ptr.s)
			show_section(ptr.s, true);
		else
			show_package(ptr.p, cli->real_names);
		rc = 0;
	}
	free(text);
	return rc;
}

/* A list item in `uci get`: as it is, unless blanks would split it. */
static void put_item(const char *s)
{
	if (strpbrk(s, " \t\n\r"))
		put_quoted(s);
	else
		fputs(s, stdout);
}

static int cmd_get(const struct cli *cli, struct uci_context *ctx, const char *arg)
{
	char *text = strdup(arg);
	struct uci_ptr ptr;
	int rc = 0;
	if (!text) {
		fprintf(stderr, "%s: Out of memory\n", cli->prog);
		return 1;
	}
	if (uci_lookup_ptr(ctx, &ptr, text, true) != UCI_OK) {
		rc = failed(cli, ctx);
	} else if (ptr.value) {
		rc = 1; /* "get x=y" asks for nothing: fails without a word */
	} else if (!(ptr.flags & UCI_LOOKUP_COMPLETE)) {
		rc = not_found(cli);
	} else if (ptr.o && ptr.o->type == UCI_TYPE_STRING) {
		printf("%s\n", ptr.o->v.string);
	} else if (ptr.o) {
		struct uci_element *item;
		bool first = true;
		uci_foreach_element(&ptr.o->v.list, item)
		{
			if (!first)
				putchar(' ');
			put_item(item->name);
			first = false;
		}
		putchar('\n');
	} else if (ptr.s) {
		printf("%s\n", ptr.s->type);
	}
	/* a whole package prints nothing, as OpenWrt's tool does */
	free(text);
	return rc;
}

int main(int argc, char **argv)
{
	struct cli cli = {.prog = argv[0], .confdir = UCI_CONFDIR};
	int ch;
	while ((ch = getopt(argc, argv, "c:p:P:qsX")) != -1) {
		switch (ch) {
		case 'c':
			cli.confdir = optarg;
			break;
		case 'p':
		case 'P':
		case 's':
			break;
		case 'q':
			cli.quiet = true;
			break;
		case 'X':
			cli.real_names = true;
			break;
		default:
			return usage(cli.prog);
		}
	}
	argc -= optind;
	argv += optind;
	bool show = argc >= 1 && !strcmp(argv[0], "show") && argc <= 2;
	bool get = argc == 2 && !strcmp(argv[0], "get");
	if (!show && !get)
		return usage(cli.prog);

	struct uci_context *ctx = uci_alloc_context();
	if (!ctx) {
		fprintf(stderr, "%s: Out of memory\n", cli.prog);
		return 1;
	}
	int rc;
	if (uci_set_confdir(ctx, cli.confdir) != UCI_OK)
		rc = failed(&cli, ctx);
	else if (show)
		rc = cmd_show(&cli, ctx, argc == 2 ? argv[1] : NULL);
	else
		rc = cmd_get(&cli, ctx, argv[1]);
	uci_free_context(ctx);
	return rc;
}
