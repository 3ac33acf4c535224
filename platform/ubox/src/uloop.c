/* The event loop on epoll. One pass of uloop_run_timeout runs the due
 * timeouts, reaps children, then waits once and dispatches at most one fd
 * event; events fetched together are kept for the following passes. */
#include <libubox/uloop.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <platform_fault.h>

#include "uloop_internal.h"

/* Events taken from the kernel per epoll_wait. */
#define ULOOP_MAX_EVENTS 10

/* Watches file descriptors, one-shot timeouts, child processes and periodic timers from one loop
   built on file-level static state. uloop_init has to come first, since it creates the epoll fd
   that registrations go to; uloop_done closes it and empties the timeout and process lists.
   Fetched events wait in cur_fds as pointers to the callers' structs, so deleting an fd must clear
   them there too. Periodic timers are timerfds dispatched like other fds, while timeouts and
   processes sit in sorted lists handled before the wait. */
struct uloop_fd_event {
	struct uloop_fd *fd;
	unsigned int events;
};

bool uloop_cancelled;
bool uloop_handle_sigchld = true;
uloop_fd_handler uloop_fd_set_cb;

static int poll_fd = -1;
static struct uloop_fd_event cur_fds[ULOOP_MAX_EVENTS];
/* Index of the next undelivered slot; cur_nfds counts the slots left from there, so 3 and 2 mean
   slots 3 and 4. */
static int cur_fd;
static int cur_nfds;
static int uloop_run_depth;
static LIST_HEAD(timeouts);
static LIST_HEAD(processes);

/* Set by signal handlers, read by the loop. */
static volatile sig_atomic_t uloop_status;
static volatile sig_atomic_t do_sigchld;

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	struct epoll_event ev;
	int op;
	int ret;

	if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
		return uloop_fd_delete(sock);
	if (platform_fault_hit("uloop_fd_add"))
		return -1;

	/* O_NONBLOCK is set at first registration; a later change of flags leaves the fd's mode alone. */
	if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
		int fl = fcntl(sock->fd, F_GETFL, 0);

		if (fl >= 0)
			fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
	}

	memset(&ev, 0, sizeof(ev));
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN | EPOLLRDHUP;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	/* The kernel hands this pointer back with each event, so sock must stay at its address while
	   registered. */
	ev.data.ptr = sock;

	op = sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	ret = epoll_ctl(poll_fd, op, sock->fd, &ev);
	if (ret < 0)
		return ret;

	sock->flags = (uint8_t)flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, flags);
	return ret;
}

int uloop_fd_delete(struct uloop_fd *fd)
{
	int ret;
	int i;

	/* Runs before the registered check because an fd dropped for an error during the fetch is
	   unregistered yet may still have an event queued. Without this, a struct freed after deletion
	   would be dispatched. */
	for (i = 0; i < cur_nfds; i++) {
		if (cur_fds[cur_fd + i].fd == fd)
			cur_fds[cur_fd + i].fd = NULL;
	}
	if (!fd->registered)
		return 0;
	if (uloop_fd_set_cb)
		uloop_fd_set_cb(fd, 0);
	fd->registered = false;
	fd->flags = 0;
	ret = epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, NULL);
	return ret;
}

/* Waits up to timeout ms (-1: forever) and keeps what the kernel returns. */
static void uloop_fetch_events(int timeout)
{
	struct epoll_event events[ULOOP_MAX_EVENTS];
	int nfds;
	int n;

	/* The count stays 0 while the slots are filled, so a uloop_fd_delete made below for an error
	   does not clear the slot, and the callback still gets to see u->error. */
	cur_fd = 0;
	cur_nfds = 0;
	nfds = epoll_wait(poll_fd, events, ULOOP_MAX_EVENTS, timeout);
	/* A failed wait, such as one interrupted by a signal, gives -1: no slot is filled and the pass
	   ends without a callback. */
	for (n = 0; n < nfds; n++) {
		struct uloop_fd *u = events[n].data.ptr;
		unsigned int ev = 0;

		cur_fds[n].fd = u;
		cur_fds[n].events = 0;
		if (events[n].events & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			/* an fd in error would be reported on every wait */
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}
		if (!(events[n].events & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP))) {
			cur_fds[n].fd = NULL;
			continue;
		}
		if (events[n].events & EPOLLRDHUP)
			u->eof = true;
		if (events[n].events & EPOLLIN)
			ev |= ULOOP_READ;
		if (events[n].events & EPOLLOUT)
			ev |= ULOOP_WRITE;
		/* An error or hangup alone leaves 0 here; the callback still runs and has to look at
		   u->error. */
		cur_fds[n].events = ev;
	}
	if (nfds > 0)
		cur_nfds = nfds;
}

/* Dispatches the next fetched event, fetching (and so waiting) only when
 * none is left. At most one callback. */
static void uloop_run_events(int timeout)
{
	if (cur_nfds == 0)
		uloop_fetch_events(timeout);

	while (cur_nfds > 0) {
		struct uloop_fd_event *cur = &cur_fds[cur_fd++];
		struct uloop_fd *u = cur->fd;

		/* Index and count move on before the callback, so a uloop_fd_delete or nested run inside
		   it sees just the undelivered events. */
		cur_nfds--;
		if (!u)
			continue;
		if (u->cb)
			u->cb(u, cur->events);
		return;
	}
}

static void uloop_gettime(struct timeval *tv)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

/* Milliseconds from t2 to t1, negative when t1 is earlier: 5.100000 minus 3.900000 s gives 2000 -
   800 = 1200. */
static int64_t tv_diff(const struct timeval *t1, const struct timeval *t2)
{
	return (int64_t)(t1->tv_sec - t2->tv_sec) * 1000 + (t1->tv_usec - t2->tv_usec) / 1000;
}

static bool tv_after(const struct timeval *t1, const struct timeval *t2)
{
	if (t1->tv_sec != t2->tv_sec)
		return t1->tv_sec > t2->tv_sec;
	return t1->tv_usec > t2->tv_usec;
}

int uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct uloop_timeout *tmp;
	struct list_head *h = &timeouts;

	if (timeout->pending)
		return -1;
	/* after every timeout due at the same time or earlier */
	list_for_each_entry(tmp, &timeouts, list)
	{
		if (tv_after(&tmp->time, &timeout->time)) {
			h = &tmp->list;
			break;
		}
	}
	/* Inserts before h: the first later timeout, or the list head, which means the end. Equal
	   times thus run in the order they were added. */
	list_add_tail(&timeout->list, h);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *time = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);

	uloop_gettime(time);
	time->tv_sec += msecs / 1000;
	time->tv_usec += (msecs % 1000) * 1000;
	/* Brings tv_usec back into 0..999999, which tv_after relies on. At 10.700000 s, 2500 ms gives
	   12 s and 1200000 us, so 13.200000; the other branch serves negative msecs. */
	if (time->tv_usec >= 1000000) {
		time->tv_sec++;
		time->tv_usec -= 1000000;
	} else if (time->tv_usec < 0) {
		time->tv_sec--;
		time->tv_usec += 1000000;
	}
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	struct timeval now;

	if (!timeout->pending)
		return -1;
	uloop_gettime(&now);
	return tv_diff(&timeout->time, &now);
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t r = uloop_timeout_remaining64(timeout);

	if (r > INT_MAX)
		return INT_MAX;
	if (r < INT_MIN)
		return INT_MIN;
	return (int)r;
}

int uloop_get_next_timeout(void)
{
	struct uloop_timeout *timeout;
	struct timeval now;
	int64_t diff;

	if (list_empty(&timeouts))
		return -1;
	uloop_gettime(&now);
	timeout = list_first_entry(&timeouts, struct uloop_timeout, list);
	if (!tv_after(&timeout->time, &now))
		return 0;
	/* rounded up, so that a wait this long ends with the timeout due */
	diff = (int64_t)(timeout->time.tv_sec - now.tv_sec) * 1000000 +
	       (timeout->time.tv_usec - now.tv_usec);
	/* 1500 us left becomes 2 ms; rounding down would wake the loop early and make it spin until
	   the due time. */
	diff = (diff + 999) / 1000;
	if (diff > INT_MAX)
		return INT_MAX;
	return (int)diff;
}

/* Runs every timeout due by now, earliest first. */
static void uloop_process_timeouts(void)
{
	struct timeval now;

	/* The clock is read once, so a timeout re-armed for later than this moment waits for another
	   pass and cannot hold up the loop. */
	uloop_gettime(&now);
	while (!list_empty(&timeouts)) {
		struct uloop_timeout *t = list_first_entry(&timeouts, struct uloop_timeout, list);

		if (tv_after(&t->time, &now))
			break;
		/* Unlinked before the callback, which may then set the same timeout again or free it; t is
		   not touched afterwards. */
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

static void uloop_clear_timeouts(void)
{
	while (!list_empty(&timeouts))
		uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
}

int uloop_process_add(struct uloop_process *p)
{
	struct uloop_process *tmp;
	struct list_head *h = &processes;

	if (p->pending)
		return -1;
	list_for_each_entry(tmp, &processes, list)
	{
		/* Ascending pid order lets uloop_handle_processes stop its scan early. */
		if (tmp->pid > p->pid) {
			h = &tmp->list;
			break;
		}
	}
	list_add_tail(&p->list, h);
	p->pending = true;
	return 0;
}

int uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;
	list_del(&p->list);
	p->pending = false;
	return 0;
}

static void uloop_handle_processes(void)
{
	pid_t pid;
	int ret;

	/* Cleared before reaping, so a child that exits meanwhile sets it again for the next pass. */
	do_sigchld = 0;
	for (;;) {
		struct uloop_process *p, *tmp;

		/* Repeated until no exited child is left, because several exits can merge into one
		   SIGCHLD. It reaps children without a uloop_process too, and their status is dropped. */
		pid = waitpid(-1, &ret, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			return;
		list_for_each_entry_safe(p, tmp, &processes, list)
		{
			if (p->pid < pid)
				continue;
			if (p->pid > pid)
				break;
			uloop_process_delete(p);
			p->cb(p, ret);
		}
	}
}

static void uloop_clear_processes(void)
{
	while (!list_empty(&processes))
		uloop_process_delete(list_first_entry(&processes, struct uloop_process, list));
}

static void uloop_interval_fire(struct uloop_fd *u, unsigned int events)
{
	struct uloop_interval *timer = container_of(u, struct uloop_interval, priv.ufd);
	uint64_t expirations;

	(void)events;
	/* Reading yields the number of expirations since the last read and makes the fd unreadable
	   again; otherwise the level-triggered wait would report it at once. */
	if (read(u->fd, &expirations, sizeof(expirations)) != (ssize_t)sizeof(expirations))
		return;
	timer->expirations += expirations;
	if (timer->cb)
		timer->cb(timer);
}

int uloop_interval_set(struct uloop_interval *timer, unsigned int msecs)
{
	struct uloop_fd *u = &timer->priv.ufd;
	struct itimerspec its;

	if (!u->registered) {
		u->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
		if (u->fd < 0)
			return -1;
		u->cb = uloop_interval_fire;
		if (uloop_fd_add(u, ULOOP_READ) < 0) {
			close(u->fd);
			u->fd = -1;
			return -1;
		}
		timer->expirations = 0;
	}
	/* 1500 ms becomes 1 s and 500000000 ns. With 0 the timerfd is disarmed but stays registered. */
	its.it_value.tv_sec = msecs / 1000;
	its.it_value.tv_nsec = (long)(msecs % 1000) * 1000000;
	its.it_interval = its.it_value;
	return timerfd_settime(u->fd, 0, &its, NULL);
}

int uloop_interval_cancel(struct uloop_interval *timer)
{
	struct uloop_fd *u = &timer->priv.ufd;

	if (!u->registered)
		return -1;
	/* Unregistered before the close, as epoll_ctl needs a valid descriptor. */
	uloop_fd_delete(u);
	close(u->fd);
	u->fd = -1;
	return 0;
}

int64_t uloop_interval_remaining(struct uloop_interval *timer)
{
	struct uloop_fd *u = &timer->priv.ufd;
	struct itimerspec its;

	if (!u->registered || timerfd_gettime(u->fd, &its) < 0)
		return -1;
	return (int64_t)its.it_value.tv_sec * 1000 + its.it_value.tv_nsec / 1000000;
}

bool uloop_cancelling(void)
{
	return uloop_run_depth > 0 && uloop_cancelled;
}

/* Called from the signal handlers. */
void uloop_note_signal(int signo)
{
	uloop_status = signo;
	uloop_cancelled = true;
}

void uloop_note_sigchld(void)
{
	do_sigchld = 1;
}

int uloop_init(void)
{
	if (poll_fd >= 0)
		return 0;
	if (platform_fault_hit("uloop_init"))
		return -1;

	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0)
		return -1;
	/* The waker registers in the epoll fd, so it comes second; the handlers write to its pipe, so
	   they are installed last. */
	if (uloop_waker_init() < 0) {
		close(poll_fd);
		poll_fd = -1;
		return -1;
	}
	uloop_setup_signals(true);
	return 0;
}

int uloop_run_timeout(int timeout)
{
	int next_time;

	uloop_run_depth++;
	uloop_status = 0;
	uloop_cancelled = false;
	do {
		uloop_process_timeouts();
		if (do_sigchld)
			uloop_handle_processes();
		/* A timeout or process callback may have ended the loop; leaving here avoids one more
		   wait. */
		if (uloop_cancelled)
			break;
		next_time = uloop_get_next_timeout();
		/* Waits for the nearer of the two limits: timeout 500 with a timer due in 200 waits 200,
		   and with no timer (-1) waits 500. */
		if (timeout >= 0 && (next_time < 0 || timeout < next_time))
			next_time = timeout;
		uloop_run_events(next_time);
	} while (!uloop_cancelled && timeout < 0);
	uloop_run_depth--;
	return uloop_status;
}

void uloop_done(void)
{
	/* Undoes uloop_init backwards: handlers go before the pipe they write to, and the waker before
	   the epoll fd it is registered in. */
	uloop_setup_signals(false);
	uloop_waker_done();
	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}
	/* Pending timeouts and processes are unlinked without running their callbacks, and can be
	   added again later. */
	uloop_clear_timeouts();
	uloop_clear_processes();
	cur_fd = 0;
	cur_nfds = 0;
}
