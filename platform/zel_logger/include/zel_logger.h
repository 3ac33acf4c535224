/* Logger of the gateway's client processes.
 * One process-wide level set by logger_init; any thread may call _log. */
#ifndef ZEL_LOGGER_H
#define ZEL_LOGGER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Output selection for logger_init: standard error (and syslog). */
#define LOGGER_OUTPUT_STDERR 2

/* Sets the level below which messages are dropped (0 debug .. 7 emergency),
 * the output and the syslog identity. `ident` must outlive the process's
 * logging (a string literal in practice). Returns 0. */
int logger_init(int level, int output, const char *ident);

/* Logs one message at `level` if it is at or above the current level.
 * Each message becomes one line on standard error, prefixed with "<level>";
 * a newline is added only when the message lacks one. */
void _log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The current level (3 before logger_init). */
int log_get_level(void);

#ifdef __cplusplus
}
#endif

#endif
