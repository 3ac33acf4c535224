/* Test-only fault switches of the platform stand-ins, in the manner of a
 * fault-injecting environment: a stand-in asks platform_fault_hit("name") at
 * the top of each call that can fail and fails that call when a switch for
 * the name is set. No switch is set unless a test sets one, through this API
 * or through the environment variable PLATFORM_FAULTS, read once at the first
 * check, so whole-process tests can make a call inside a binary fail:
 *   PLATFORM_FAULTS="mbus_connect@2*1,shm_open"
 * means: let two calls of mbus_connect pass, fail the next one, then pass
 * again; fail every shm_open. Thread-safe. Not part of any real library's API:
 * only platform/ and tests use it.
 *
 * The switches exist only where PLATFORM_FAULT_SWITCHES is defined: in the
 * test variants of the stand-ins (see raru_standin_library). Everywhere else
 * the check is the constant 0 and the compiler drops it, so a product binary
 * has neither the switch table nor a reader of PLATFORM_FAULTS. */
#ifndef PLATFORM_FAULT_H
#define PLATFORM_FAULT_H

#ifdef PLATFORM_FAULT_SWITCHES

#ifdef __cplusplus
extern "C" {
#endif

/* Fails calls of `call` after `after` more calls have passed: `count` calls
 * fail (-1: all from then on). Replaces an earlier switch for the same call. */
void platform_fault_set(const char *call, int after, int count);

/* Removes every switch. */
void platform_fault_clear(void);

/* 1 when this call of `call` must fail, else 0. Counts the call. */
int platform_fault_hit(const char *call);

#ifdef __cplusplus
}
#endif

#else

#define platform_fault_hit(call) ((void)(call), 0)

#endif

#endif
