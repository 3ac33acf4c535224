/* Shared between the loop (uloop.c) and its signal side (uloop_signal.c). */
#ifndef ULOOP_INTERNAL_H
#define ULOOP_INTERNAL_H

#include <stdbool.h>

/* Creates the self-pipe that wakes the loop and registers its read end.
 * 0, or -1. REQUIRES: the epoll fd exists. */
int uloop_waker_init(void);
/* Unregisters and closes the self-pipe; safe when absent. */
void uloop_waker_done(void);
/* add: takes over SIGINT, SIGTERM (and SIGCHLD) where they are at SIG_DFL
 * and ignores SIGPIPE where it is at SIG_DFL. !add: puts back what add
 * replaced, except SIGPIPE. */
void uloop_setup_signals(bool add);
/* Async-signal-safe notes from the handlers to the loop. */
void uloop_note_signal(int signo);
void uloop_note_sigchld(void);

#endif
