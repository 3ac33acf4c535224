/* The serial side: contexts and options, opening and locking the device,
 * line speed, writing frames whole and the library's own frame receiver.
 * A context is used by one thread at a time; error texts are per thread. */
#define _GNU_SOURCE
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <platform_fault.h>

#define DEFAULT_RECV_TIMEOUT_MS 1000
#define DEFAULT_LOCK_TIMEOUT_MS 10000
/* The lock is polled at this interval because flock offers no call with a time limit; a lock that
   is released may therefore be noticed up to 10 ms late. */
#define LOCK_POLL_MS 10

/* Success does not clear the text, so it means something only after a call has failed. Longer
   messages are cut to 255 characters. Don't pass this buffer as an argument to mbus_set_error,
   which would read and write it at once. */
static _Thread_local char error_text[256];

void mbus_set_error(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vsnprintf(error_text, sizeof(error_text), format, ap);
	va_end(ap);
}

const char *mbus_error_str(void)
{
	return error_text;
}

mbus_handle *mbus_context_serial(const char *device)
{
	if (platform_fault_hit("mbus_context_serial")) {
		mbus_set_error("Failed to create context: injected fault");
		return NULL;
	}
	if (!device) {
		mbus_set_error("No serial device given");
		return NULL;
	}
	mbus_handle *handle = calloc(1, sizeof(*handle));
	struct mbus_handle_private *priv = calloc(1, sizeof(*priv));
	char *path = strdup(device);
	/* One check covers the three allocations: free accepts NULL, so whichever succeeded are
	   released together. */
	if (!handle || !priv || !path) {
		free(handle);
		free(priv);
		free(path);
		mbus_set_error("Out of memory");
		return NULL;
	}
	/* The zero left by calloc is a valid descriptor, which mbus_disconnect would close; -1 marks
	   the line as closed. */
	handle->fd = -1;
	handle->recv_timeout_ms = DEFAULT_RECV_TIMEOUT_MS;
	handle->priv = priv;
	priv->device = path;
	priv->lock_timeout_ms = DEFAULT_LOCK_TIMEOUT_MS;
	priv->baudrate = 2400;
	return handle;
}

void mbus_context_free(mbus_handle *handle)
{
	if (!handle)
		return;
	/* Must come before the frees, since unlocking and closing read priv. */
	mbus_disconnect(handle);
	free(handle->priv->device);
	free(handle->priv);
	free(handle);
}

int mbus_context_set_option(mbus_handle *handle, mbus_context_option option, long value)
{
	if (platform_fault_hit("mbus_context_set_option")) {
		mbus_set_error("Failed to set option %d: injected fault", (int)option);
		return -1;
	}
	if (!handle) {
		mbus_set_error("No context given");
		return -1;
	}
	if (value < 0) {
		mbus_set_error("Invalid value %ld for option %d", value, (int)option);
		return -1;
	}
	struct mbus_handle_private *priv = handle->priv;
	switch (option) {
	case MBUS_OPTION_MAX_DATA_RETRY:
		priv->data_retry = value;
		return 0;
	case MBUS_OPTION_MAX_SEARCH_RETRY:
		priv->search_retry = value;
		return 0;
	case MBUS_OPTION_RECV_TIMEOUT:
		/* The field is an int, so a larger long leaves the switch for the shared error below
		   instead of being cut down. */
		if (value > INT_MAX)
			break;
		handle->recv_timeout_ms = (int)value;
		return 0;
	case MBUS_OPTION_DEVICE_LOCK:
		/* Read at the next mbus_connect. An open line keeps its state, because mbus_disconnect
		   goes by `locked`, not by this wish. */
		priv->lock = value != 0;
		return 0;
	case MBUS_OPTION_LOCK_TIMEOUT:
		priv->lock_timeout_ms = value;
		return 0;
	}
	mbus_set_error("Invalid option %d or value %ld", (int)option, value);
	return -1;
}

void mbus_register_send_event(mbus_handle *handle, mbus_event_hook event)
{
	if (handle)
		handle->priv->send_event = event;
}

void mbus_register_recv_event(mbus_handle *handle, mbus_event_hook event)
{
	if (handle)
		handle->recv_event = event;
}

void mbus_register_recv_cb(mbus_handle *handle, mbus_recv_cb recv)
{
	if (handle)
		handle->priv->recv = recv;
}

static long long now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	/* nanosleep writes the unslept rest back into ts, so a signal continues the pause rather than
	   restarting it. */
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

/* Takes the exclusive flock, waiting at most the lock timeout. */
static int lock_device(mbus_handle *handle)
{
	struct mbus_handle_private *priv = handle->priv;
	long long deadline = now_us() + (long long)priv->lock_timeout_ms * 1000;
	for (;;) {
		if (flock(handle->fd, LOCK_EX | LOCK_NB) == 0)
			return 0;
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK) {
			mbus_set_error("Failed to lock '%s': %s", priv->device, strerror(errno));
			return -1;
		}
		/* Rounded up so that the wait does not end early: 2500 us left give 3 ms, 1 us gives 1 ms,
		   and 0 or less ends the wait. As this follows the first attempt, a timeout of 0 still
		   tries once. */
		long long left = (deadline - now_us() + 999) / 1000;
		if (left <= 0) {
			mbus_set_error("Device '%s' is locked by another process (waited %ld ms)",
			               priv->device, priv->lock_timeout_ms);
			return -1;
		}
		sleep_ms(left < LOCK_POLL_MS ? (long)left : LOCK_POLL_MS);
	}
}

/* A pseudo-terminal carries no parity: it drops PARENB, and the C library
 * reports that as EINVAL although everything else was applied. */
static int only_parity_refused(int fd, int err)
{
	struct termios got;
	/* Reads back what the device really took. The caller hands in the error code because tcgetattr
	   may overwrite errno. The speed compared here must match the one setup_line asks for. */
	if (err != EINVAL || tcgetattr(fd, &got) != 0)
		return 0;
	return (got.c_cflag & CSIZE) == CS8 && !(got.c_lflag & ICANON) &&
	       cfgetospeed(&got) == B2400;
}

static int setup_line(mbus_handle *handle)
{
	struct termios tio;
	if (tcgetattr(handle->fd, &tio) != 0) {
		mbus_set_error("Failed to read the attributes of '%s': %s", handle->priv->device,
		               strerror(errno));
		return -1;
	}
	/* cfmakeraw clears PARENB, so parity has to be switched on after it. With PARODD and CSTOPB
	   cleared below, the result is even parity and one stop bit, 11 bits per character with the
	   start bit. */
	cfmakeraw(&tio);
	tio.c_cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARODD | CRTSCTS);
	tio.c_cflag |= CS8 | PARENB | CREAD | CLOCAL;
	/* read returns as soon as one byte is there and has no timer of its own; the receiver times
	   silence with poll. */
	tio.c_cc[VMIN] = 1;
	tio.c_cc[VTIME] = 0;
	cfsetispeed(&tio, B2400);
	cfsetospeed(&tio, B2400);
	if (tcsetattr(handle->fd, TCSANOW, &tio) != 0) {
		int err = errno;
		if (!only_parity_refused(handle->fd, err)) {
			mbus_set_error("Failed to set the attributes of '%s': %s",
			               handle->priv->device, strerror(err));
			return -1;
		}
	}
	/* Opened without waiting for a carrier; with CLOCAL set, reads and
	 * writes may block again. */
	int flags = fcntl(handle->fd, F_GETFL);
	if (flags < 0 || fcntl(handle->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
		mbus_set_error("Failed to set up '%s': %s", handle->priv->device, strerror(errno));
		return -1;
	}
	tcflush(handle->fd, TCIFLUSH);
	return 0;
}

int mbus_connect(mbus_handle *handle)
{
	if (platform_fault_hit("mbus_connect")) {
		mbus_set_error("Failed to open the serial device: injected fault");
		return -1;
	}
	if (!handle) {
		mbus_set_error("No context given");
		return -1;
	}
	if (handle->fd >= 0) {
		mbus_set_error("Line '%s' is already open", handle->priv->device);
		return -1;
	}
	int fd = open(handle->priv->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		mbus_set_error("Failed to open '%s': %s", handle->priv->device, strerror(errno));
		return -1;
	}
	/* Stored before the next steps, because lock_device and setup_line work on handle->fd and the
	   failure path closes it through mbus_disconnect. That call sets no error text, so the message
	   of the failed step survives. */
	handle->fd = fd;
	handle->priv->baudrate = 2400;
	/* The lock comes before setup_line, so line settings and pending input stay untouched while
	   another process holds the device. */
	if (handle->priv->lock) {
		if (lock_device(handle) != 0)
			goto fail;
		handle->priv->locked = 1;
	}
	if (setup_line(handle) != 0)
		goto fail;
	return 0;
fail:
	mbus_disconnect(handle);
	return -1;
}

int mbus_disconnect(mbus_handle *handle)
{
	if (!handle || handle->fd < 0)
		return 0;
	/* An explicit unlock frees the lock even if a forked child still has a copy of the descriptor;
	   close alone would not. */
	if (handle->priv->locked)
		flock(handle->fd, LOCK_UN);
	handle->priv->locked = 0;
	close(handle->fd);
	handle->fd = -1;
	return 0;
}

/* The B constants are codes that need not equal the numeric rate, hence the table. */
static const struct {
	long rate;
	speed_t speed;
} baudrates[] = {
    {300, B300},   {600, B600},   {1200, B1200},   {2400, B2400},
    {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
};

int mbus_serial_set_baudrate(mbus_handle *handle, long baudrate)
{
	if (platform_fault_hit("mbus_serial_set_baudrate")) {
		mbus_set_error("Failed to set baud rate %ld: injected fault", baudrate);
		return -1;
	}
	if (!handle || handle->fd < 0) {
		mbus_set_error("Line is not open");
		return -1;
	}
	speed_t speed = 0;
	int found = 0;
	for (size_t i = 0; i < sizeof(baudrates) / sizeof(baudrates[0]); i++)
		if (baudrates[i].rate == baudrate) {
			speed = baudrates[i].speed;
			found = 1;
		}
	if (!found) {
		mbus_set_error("Unsupported baud rate %ld", baudrate);
		return -1;
	}
	struct termios tio;
	/* Starting from the settings in force changes just the speed. */
	if (tcgetattr(handle->fd, &tio) != 0 || cfsetispeed(&tio, speed) != 0 ||
	    cfsetospeed(&tio, speed) != 0 || tcsetattr(handle->fd, TCSANOW, &tio) != 0) {
		mbus_set_error("Failed to set baud rate %ld: %s", baudrate, strerror(errno));
		return -1;
	}
	/* Updated only after success, because the purge derives its bound from it: 250 * 11 bits take
	   about 1.15 s at 2400 baud but 9.17 s at 300. */
	handle->priv->baudrate = baudrate;
	return 0;
}

int mbus_write_frame_bytes(mbus_handle *handle, const unsigned char *data, size_t len)
{
	if (handle->fd < 0) {
		mbus_set_error("Line is not open");
		return -1;
	}
	size_t done = 0;
	while (done < len) {
		/* A partial write moves the start on: if 100 of 261 bytes were taken, the next call offers
		   the remaining 161 from data + 100. */
		ssize_t n = write(handle->fd, data + done, len - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			mbus_set_error("Failed to write frame: %s",
			               n < 0 ? strerror(errno) : "nothing written");
			return -1;
		}
		done += (size_t)n;
	}
	/* The answer window opens when the last stop bit has left. */
	while (tcdrain(handle->fd) != 0) {
		if (errno != EINTR) {
			mbus_set_error("Failed to drain the line: %s", strerror(errno));
			return -1;
		}
	}
	if (handle->priv->send_event)
		handle->priv->send_event(MBUS_HANDLE_TYPE_SERIAL, (const char *)data, len);
	return 0;
}

int mbus_serial_recv_frame(mbus_handle *handle, mbus_frame *frame)
{
	if (platform_fault_hit("mbus_serial_recv_frame")) {
		mbus_set_error("Failed to receive: injected fault");
		return MBUS_RECV_RESULT_ERROR;
	}
	if (!handle || !frame || handle->fd < 0) {
		mbus_set_error("No context, frame or open line");
		return MBUS_RECV_RESULT_ERROR;
	}
	unsigned char buf[MBUS_FRAME_MAX_LENGTH];
	size_t len = 0;
	/* The first read asks for a single byte, from which mbus_parse works out how many more are
	   needed. Asking for no more than that leaves the bytes of a following frame in the kernel for
	   the next receive, and keeps the reads within buf. */
	int missing = 1;
	long long timeout_us = (long long)handle->recv_timeout_ms * 1000;
	/* Restarted after each read, so the timeout measures silence and not the length of a frame:
	   261 characters at 300 baud take about 9.6 s and still arrive under a timeout of 1000 ms. */
	long long last = now_us();
	for (;;) {
		long long left = (last + timeout_us - now_us() + 999) / 1000;
		if (left < 0)
			left = 0;
		struct pollfd pfd = {.fd = handle->fd, .events = POLLIN};
		int rc = poll(&pfd, 1, (int)(left > INT_MAX ? INT_MAX : left));
		if (rc < 0) {
			if (errno == EINTR)
				continue;
			mbus_set_error("Failed to poll the line: %s", strerror(errno));
			return MBUS_RECV_RESULT_ERROR;
		}
		if (rc == 0) {
			/* The clock decides, not poll: if poll came back a little early, the loop waits for
			   the rest. */
			if (now_us() - last >= timeout_us) {
				mbus_set_error("No answer within %d ms", handle->recv_timeout_ms);
				return MBUS_RECV_RESULT_TIMEOUT;
			}
			continue;
		}
		/* Tested before reading, so a hang-up is an error even when input is still waiting. */
		if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL) || !(pfd.revents & POLLIN)) {
			mbus_set_error("Line hung up");
			return MBUS_RECV_RESULT_ERROR;
		}
		ssize_t n = read(handle->fd, buf + len, (size_t)missing);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			mbus_set_error("Failed to read: %s", strerror(errno));
			return MBUS_RECV_RESULT_ERROR;
		}
		if (n == 0) {
			/* A raw line with VMIN 1 reads nothing only once hung up. */
			mbus_set_error("Line hung up");
			return MBUS_RECV_RESULT_ERROR;
		}
		len += (size_t)n;
		last = now_us();
		missing = mbus_parse(frame, buf, len);
		if (missing <= 0)
			break;
		/* mbus_parse never asks beyond the longest frame. */
	}
	/* Reached with a complete frame or rejected bytes. A frame broken off by silence has already
	   returned as a timeout, and its bytes do not reach the hook. */
	if (handle->recv_event)
		handle->recv_event(MBUS_HANDLE_TYPE_SERIAL, (const char *)buf, len);
	if (missing < 0) {
		mbus_set_error("Received bytes that form no valid frame");
		return MBUS_RECV_RESULT_INVALID;
	}
	return MBUS_RECV_RESULT_OK;
}
