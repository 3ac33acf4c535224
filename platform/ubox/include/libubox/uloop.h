/* Single-threaded event loop on epoll: file descriptors, timeouts, child
 * processes, interval timers and signals. Every call comes from the thread
 * that runs the loop, except that signal handlers set uloop_cancelled and
 * wake the loop. No lock. */
#ifndef _ULOOP_H__
#define _ULOOP_H__

#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "list.h"

struct uloop_fd;
struct uloop_timeout;
struct uloop_process;
struct uloop_interval;
struct uloop_signal;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);
typedef void (*uloop_process_handler)(struct uloop_process *c, int ret);
typedef void (*uloop_interval_handler)(struct uloop_interval *t);
typedef void (*uloop_signal_handler)(struct uloop_signal *s);

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
/* leave the descriptor's blocking mode alone */
#define ULOOP_BLOCKING (1 << 3)

#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)

/* internal flags */
#define ULOOP_EVENT_BUFFERED (1 << 4)
/* deliver error events to the callback instead of removing the fd */
#define ULOOP_ERROR_CB (1 << 6)

struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

struct uloop_timeout {
	struct list_head list;
	bool pending;

	uloop_timeout_handler cb;
	/* when it falls due, CLOCK_MONOTONIC */
	struct timeval time;
};

struct uloop_process {
	struct list_head list;
	bool pending;

	uloop_process_handler cb;
	pid_t pid;
};

struct uloop_interval {
	uloop_interval_handler cb;
	uint64_t expirations;

	union {
		struct uloop_fd ufd;
		struct {
			int64_t fired;
			unsigned int msecs;
		} time;
	} priv;
};

struct uloop_signal {
	struct list_head list;
	struct sigaction orig;
	bool pending;

	uloop_signal_handler cb;
	int signo;
};

/* Set by SIGINT/SIGTERM (when uloop handles them) and uloop_end; cleared on
 * entry to uloop_run_timeout. */
extern bool uloop_cancelled;
/* Reap children on SIGCHLD (default true); read by uloop_init. */
extern bool uloop_handle_sigchld;
/* Called, when set, for every fd added (events != 0) or deleted (0). */
extern uloop_fd_handler uloop_fd_set_cb;

/* Registers sock->fd for flags (READ/WRITE, EDGE_TRIGGER, BLOCKING, ERROR_CB),
 * or modifies a registered one; flags without READ or WRITE delete it. The
 * first add without BLOCKING makes the fd non-blocking. 0, or -1.
 * REQUIRES: uloop_init done; sock stays alive while registered. */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
/* Unregisters; 0 when it was not registered, else the epoll result. */
int uloop_fd_delete(struct uloop_fd *sock);

/* ms (rounded up) until the earliest pending timeout falls due (0 when due),
 * -1 when none is pending. */
int uloop_get_next_timeout(void);
/* Arms at timeout->time; -1 when already pending. */
int uloop_timeout_add(struct uloop_timeout *timeout);
/* (Re)arms msecs from now; 0, or -1. */
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
/* -1 when not pending. */
int uloop_timeout_cancel(struct uloop_timeout *timeout);
int uloop_timeout_remaining(struct uloop_timeout *timeout)
    __attribute__((deprecated("use uloop_timeout_remaining64")));
/* ms left, -1 when not pending. */
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);

/* Calls p->cb(p, status) when child p->pid exits; -1 when already pending. */
int uloop_process_add(struct uloop_process *p);
int uloop_process_delete(struct uloop_process *p);

/* Calls timer->cb every msecs ms; 0, or -1. */
int uloop_interval_set(struct uloop_interval *timer, unsigned int msecs);
int uloop_interval_cancel(struct uloop_interval *timer);
/* ms until the next expiry, -1 when not armed. */
int64_t uloop_interval_remaining(struct uloop_interval *timer);

/* Calls s->cb from the loop when s->signo arrives; 0, or -1. */
int uloop_signal_add(struct uloop_signal *s);
int uloop_signal_delete(struct uloop_signal *s);

/* true while inside uloop_run_timeout and cancelled. */
bool uloop_cancelling(void);

static inline void uloop_end(void)
{
	uloop_cancelled = true;
}

/* Creates the epoll fd and the waker, takes over SIGINT, SIGTERM and
 * SIGCHLD where they are at default disposition and ignores SIGPIPE where it
 * is at default. 0, or -1. A second call changes nothing. */
int uloop_init(void);
/* timeout < 0: runs until cancelled. timeout >= 0: one pass that runs due
 * timeouts, waits at most timeout ms and dispatches at most one fd event.
 * Clears uloop_cancelled on entry. Returns the signal that cancelled the
 * loop, else 0. */
int uloop_run_timeout(int timeout);
static inline int uloop_run(void)
{
	return uloop_run_timeout(-1);
}
/* Restores the signals, closes the epoll fd and the waker, drops all
 * timeouts and child watches. */
void uloop_done(void);

#endif
