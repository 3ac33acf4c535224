/* Runs a fuzz target's inputs through it once each, without libFuzzer, so
 * that OpenWrt's corpus replays under the sanitizers with any compiler.
 * Each input is handed over in a heap block of exactly its size, as
 * libFuzzer does, so that a read past it is caught.
 *
 *   replay FILE...    prints "NAME: ok" per input, then "N inputs replayed"
 *
 * Exit status 0, or 1 when a file cannot be read (a fault aborts). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay(const char *path)
{
	struct stat st;
	FILE *f = fopen(path, "rb");
	if (!f || fstat(fileno(f), &st) || !S_ISREG(st.st_mode)) {
		fprintf(stderr, "%s: cannot be read\n", path);
		if (f)
			fclose(f);
		return -1;
	}
	size_t len = (size_t)st.st_size;
	uint8_t *buf = malloc(len ? len : 1);
	int rc = buf && fread(buf, 1, len, f) == len ? 0 : -1;
	fclose(f);
	if (rc) {
		fprintf(stderr, "%s: cannot be read\n", path);
	} else {
		LLVMFuzzerTestOneInput(buf, len);
		const char *name = strrchr(path, '/');
		printf("%s: ok\n", name ? name + 1 : path);
	}
	free(buf);
	return rc;
}

int main(int argc, char **argv)
{
	int done = 0;
	for (int i = 1; i < argc; i++) {
		if (replay(argv[i]))
			return 1;
		done++;
	}
	printf("%d inputs replayed\n", done);
	return 0;
}
