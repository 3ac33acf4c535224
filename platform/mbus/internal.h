/* What the parts of the library share: the private context state and the
 * per-thread error text. Not installed. */
#ifndef MBUS_INTERNAL_H
#define MBUS_INTERNAL_H

#include <mbus/mbus.h>

struct mbus_handle_private {
	char *device;
	long data_retry;
	long search_retry;
	int lock;
	long lock_timeout_ms;
	int locked;
	long baudrate; /* the line's speed, for the purge's bound */
	mbus_event_hook send_event;
	mbus_recv_cb recv;
};

/* Sets the calling thread's error text (printf format). */
void mbus_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes `len` bytes whole and waits until they are on the line; then calls
 * the send hook. 0, or -1 with the error text set. */
int mbus_write_frame_bytes(mbus_handle *handle, const unsigned char *data, size_t len);

/* Packs and writes `frame`: mbus_send_frame without the fault switch. */
int mbus_send_frame_internal(mbus_handle *handle, mbus_frame *frame);

/* Receives through the registered receiver or the library's own. */
int mbus_recv_internal(mbus_handle *handle, mbus_frame *frame);

/* mbus_purge_frames without the argument checks. */
int mbus_purge_internal(mbus_handle *handle);

#endif
