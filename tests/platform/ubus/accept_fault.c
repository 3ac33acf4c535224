/* Preloaded into ubusd by the limit tests, for accept failures that cannot be
 * provoked from outside (the kernel out of memory, a connection aborted in
 * the queue). While the file named by UBUSD_ACCEPT_FAULT exists, accept4
 * fails with the errno number written in it, and each failed call adds a
 * byte to "<file>.calls". For ECONNABORTED the waiting connection is taken
 * and closed first, as when its client gave up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*accept4_fn)(int, struct sockaddr *, socklen_t *, int);

static int fault_errno(const char *path)
{
	char buf[16] = {0};
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n > 0 ? atoi(buf) : 0;
}

static void count_call(const char *path)
{
	char calls[4096];
	snprintf(calls, sizeof(calls), "%s.calls", path);
	int fd = open(calls, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		(void)!write(fd, "x", 1);
		close(fd);
	}
}

int accept4(int sock, struct sockaddr *addr, socklen_t *len, int flags)
{
	static accept4_fn real;
	if (!real)
		real = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
	const char *path = getenv("UBUSD_ACCEPT_FAULT");
	int err = path ? fault_errno(path) : 0;
	if (!err)
		return real(sock, addr, len, flags);
	if (err == ECONNABORTED) {
		int fd = real(sock, addr, len, flags);
		if (fd < 0)
			return fd;
		close(fd);
	}
	count_call(path);
	errno = err;
	return -1;
}
