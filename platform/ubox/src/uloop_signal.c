/* Signals and the waker: a non-blocking self-pipe whose read end is in the
 * loop, so that a signal wakes a waiting pass. uloop's own handlers write
 * ULOOP_WAKE_BYTE; handlers of uloop_signal_add write the signal number,
 * and the loop calls their callbacks when it reads it. */
#define _GNU_SOURCE
#include <libubox/uloop.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "uloop_internal.h"

/* Not a signal number, so it only wakes. */
#define ULOOP_WAKE_BYTE 'w'

static int waker_pipe[2] = {-1, -1};
static struct uloop_fd waker_fd = {.fd = -1};
static LIST_HEAD(signals);

static struct sigaction old_sigint;
static struct sigaction old_sigterm;
static struct sigaction old_sigchld;

static void uloop_waker_write(unsigned char byte)
{
	int saved = errno;

	if (write(waker_pipe[1], &byte, 1) < 0) {
		/* a full pipe already wakes the loop */
	}
	errno = saved;
}

static void uloop_signal_consume(unsigned char signo)
{
	struct uloop_signal *s, *tmp;

	list_for_each_entry_safe(s, tmp, &signals, list)
	{
		if (s->signo == signo && s->cb)
			s->cb(s);
	}
}

static void uloop_waker_read(struct uloop_fd *u, unsigned int events)
{
	unsigned char buf[32];
	ssize_t n;

	(void)events;
	while ((n = read(u->fd, buf, sizeof(buf))) > 0) {
		ssize_t i;

		for (i = 0; i < n; i++) {
			if (buf[i] != ULOOP_WAKE_BYTE)
				uloop_signal_consume(buf[i]);
		}
	}
}

int uloop_waker_init(void)
{
	if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		waker_pipe[0] = waker_pipe[1] = -1;
		return -1;
	}
	memset(&waker_fd, 0, sizeof(waker_fd));
	waker_fd.fd = waker_pipe[0];
	waker_fd.cb = uloop_waker_read;
	if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0) {
		uloop_waker_done();
		return -1;
	}
	return 0;
}

void uloop_waker_done(void)
{
	uloop_fd_delete(&waker_fd);
	waker_fd.fd = -1;
	if (waker_pipe[0] >= 0)
		close(waker_pipe[0]);
	if (waker_pipe[1] >= 0)
		close(waker_pipe[1]);
	waker_pipe[0] = waker_pipe[1] = -1;
}

static void uloop_handle_sig(int signo)
{
	uloop_note_signal(signo);
	uloop_waker_write(ULOOP_WAKE_BYTE);
}

static void uloop_handle_chld(int signo)
{
	(void)signo;
	uloop_note_sigchld();
	uloop_waker_write(ULOOP_WAKE_BYTE);
}

/* Only a signal at its default disposition is taken over, so a process's
 * own handler or an inherited SIG_IGN stays in force. */
static void uloop_install_handler(int signum, void (*handler)(int), struct sigaction *old, bool add)
{
	struct sigaction s;

	if (sigaction(signum, NULL, &s) < 0)
		return;
	if (add) {
		if (s.sa_handler != SIG_DFL || (s.sa_flags & SA_SIGINFO))
			return;
		*old = s;
		s.sa_handler = handler;
		/* no SA_RESTART: a blocking call hit by the signal returns */
		s.sa_flags = 0;
		sigemptyset(&s.sa_mask);
		sigaction(signum, &s, NULL);
	} else if (!(s.sa_flags & SA_SIGINFO) && s.sa_handler == handler) {
		sigaction(signum, old, NULL);
	}
}

void uloop_setup_signals(bool add)
{
	uloop_install_handler(SIGINT, uloop_handle_sig, &old_sigint, add);
	uloop_install_handler(SIGTERM, uloop_handle_sig, &old_sigterm, add);
	if (!add || uloop_handle_sigchld)
		uloop_install_handler(SIGCHLD, uloop_handle_chld, &old_sigchld, add);

	/* SIGPIPE is ignored for good: the gateway's library never puts it
	 * back, and programs written for it may rely on that. */
	if (add) {
		struct sigaction s;

		if (sigaction(SIGPIPE, NULL, &s) == 0 && s.sa_handler == SIG_DFL &&
		    !(s.sa_flags & SA_SIGINFO)) {
			s.sa_handler = SIG_IGN;
			sigaction(SIGPIPE, &s, NULL);
		}
	}
}

static void uloop_signal_wake(int signo)
{
	uloop_waker_write((unsigned char)signo);
}

int uloop_signal_add(struct uloop_signal *s)
{
	struct sigaction sa;

	if (s->pending)
		return -1;
	if (s->signo <= 0 || s->signo >= 128 || s->signo == ULOOP_WAKE_BYTE)
		return -1;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = uloop_signal_wake;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	if (sigaction(s->signo, &sa, &s->orig) < 0)
		return -1;
	list_add(&s->list, &signals);
	s->pending = true;
	return 0;
}

int uloop_signal_delete(struct uloop_signal *s)
{
	if (!s->pending)
		return -1;
	list_del(&s->list);
	s->pending = false;
	return sigaction(s->signo, &s->orig, NULL);
}
