/* Levels follow syslog's order reversed (0 debug .. 7 emergency), so the
 * syslog priority is 7 - level. One write per message keeps lines whole
 * when threads log at once. */
#include "zel_logger.h"

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* Atomic because any thread may read it in _log while logger_init stores a new value. */
static atomic_int log_level = 3;
static atomic_int log_output = LOGGER_OUTPUT_STDERR;

int logger_init(int level, int output, const char *ident)
{
	atomic_store(&log_level, level);
	atomic_store(&log_output, output);
	openlog(ident, LOG_PID, LOG_DAEMON);
	return 0;
}

int log_get_level(void)
{
	return atomic_load(&log_level);
}

/* Out-of-range levels are clamped first, so 3 gives 4, 9 gives 0 and -2 gives 7. */
static int syslog_priority(int level)
{
	if (level < 0)
		level = 0;
	if (level > 7)
		level = 7;
	return 7 - level;
}

void _log(int level, const char *format, ...)
{
	if (level < atomic_load(&log_level))
		return;

	char stack[2048];
	char *line = stack;
	int prefix = snprintf(stack, sizeof(stack), "<%d>", level);
	va_list ap;
	va_start(ap, format);
	/* The extra byte held back leaves room for the newline: after "<3>", up to 2043 characters
	   fit. */
	int n = vsnprintf(stack + prefix, sizeof(stack) - (size_t)prefix - 1, format, ap);
	va_end(ap);
	if (n < 0)
		return;
	/* n is the full length needed even when the text was cut, so it sizes the heap copy exactly,
	   plus newline and terminator. */
	if ((size_t)(prefix + n) >= sizeof(stack) - 1) {
		line = malloc((size_t)prefix + (size_t)n + 2);
		if (!line)
			return;
		memcpy(line, stack, (size_t)prefix);
		/* The first vsnprintf used up ap, so it must be restarted. */
		va_start(ap, format);
		vsnprintf(line + prefix, (size_t)n + 1, format, ap);
		va_end(ap);
	}
	size_t len = (size_t)prefix + (size_t)n;
	/* Must precede the newline step, which may overwrite the terminator that "%s" relies on. */
	syslog(syslog_priority(level), "%s", line + prefix);
	if (len == 0 || line[len - 1] != '\n')
		line[len++] = '\n';
	if (atomic_load(&log_output) == LOGGER_OUTPUT_STDERR) {
		size_t off = 0;
		while (off < len) {
			ssize_t w = write(STDERR_FILENO, line + off, len - off);
			if (w <= 0)
				break;
			off += (size_t)w;
		}
	}
	if (line != stack)
		free(line);
}
