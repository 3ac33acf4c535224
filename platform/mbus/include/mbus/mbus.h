/* Serial M-Bus master: frames, ping, probe by secondary address, purge,
 * options, event hooks, a pluggable frame receiver and an advisory device
 * lock. One context drives one serial line; a context is used by one thread
 * at a time (the caller serialises). Error texts are kept per thread.
 * Results follow one convention: 0 success, negative failure, unless a
 * function says otherwise. */
#ifndef MBUS_MBUS_H
#define MBUS_MBUS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest frame on the wire: 4 header bytes, L = 255, checksum, stop. */
#define MBUS_FRAME_MAX_LENGTH 261
/* User data bytes after C, A and CI: L - 3. */
#define MBUS_FRAME_DATA_LENGTH 252

#define MBUS_FRAME_ACK_START 0xE5
#define MBUS_FRAME_SHORT_START 0x10
#define MBUS_FRAME_LONG_START 0x68
#define MBUS_FRAME_STOP 0x16

/* C fields sent by this master. */
#define MBUS_CONTROL_MASK_SND_NKE 0x40
#define MBUS_CONTROL_MASK_SND_UD 0x73  /* with FCB set */
#define MBUS_CONTROL_MASK_REQ_UD2 0x7B /* with FCB set */

/* Special primary addresses. */
#define MBUS_ADDRESS_NETWORK_LAYER 253 /* the slave selected by secondary address */
#define MBUS_ADDRESS_BROADCAST_REPLY 254
#define MBUS_ADDRESS_BROADCAST_NOREPLY 255

/* CI values. */
#define MBUS_CONTROL_INFO_SELECT_SLAVE 0x52
#define MBUS_CONTROL_INFO_RESP_VARIABLE 0x72     /* long header, LSB first */
#define MBUS_CONTROL_INFO_RESP_VARIABLE_MSB 0x76 /* long header, MSB first */

/* Frame types, as mbus_frame_type returns them. A zeroed frame is ANY. */
#define MBUS_FRAME_TYPE_ANY 0
#define MBUS_FRAME_TYPE_ACK 1
#define MBUS_FRAME_TYPE_SHORT 2
#define MBUS_FRAME_TYPE_CONTROL 3
#define MBUS_FRAME_TYPE_LONG 4

/* Results of a receive, passed on unchanged by every receiving call. */
#define MBUS_RECV_RESULT_OK 0
#define MBUS_RECV_RESULT_ERROR -1   /* no context/frame, poll, hang-up, read, too long */
#define MBUS_RECV_RESULT_INVALID -2 /* bytes arrived that form no valid frame */
#define MBUS_RECV_RESULT_TIMEOUT -3 /* silence for the receive timeout */

/* Results of mbus_probe_secondary_address. */
#define MBUS_PROBE_ERROR -1
#define MBUS_PROBE_NOTHING 0
#define MBUS_PROBE_SINGLE 1
#define MBUS_PROBE_COLLISION 2

/* Source type passed to the event hooks for a serial line. */
#define MBUS_HANDLE_TYPE_SERIAL 1

/* One frame as parsed or to be packed. Callers pass one filled with zeros.
 * For a long or control frame `data` holds the bytes after CI. */
typedef struct _mbus_frame {
	unsigned char start1;
	unsigned char length1;
	unsigned char length2;
	unsigned char start2;
	unsigned char control;
	unsigned char address;
	unsigned char control_information;
	unsigned char checksum;
	unsigned char stop;
	unsigned char data[MBUS_FRAME_DATA_LENGTH];
	size_t data_size;
	int type; /* MBUS_FRAME_TYPE_* */
} mbus_frame;

typedef struct _mbus_handle mbus_handle;

/* Event hook: called with MBUS_HANDLE_TYPE_SERIAL and the bytes of a frame. */
typedef void (*mbus_event_hook)(unsigned char src_type, const char *buff, size_t buff_len);

/* Frame receiver: reads one frame from handle->fd into `frame` and returns an
 * MBUS_RECV_RESULT_*. Used for every receive of the library once registered. */
typedef int (*mbus_recv_cb)(mbus_handle *handle, mbus_frame *frame);

struct mbus_handle_private;

/* The context. Only the first three members are for the caller to read;
 * the rest belongs to the library. Create with mbus_context_serial. */
struct _mbus_handle {
	int fd;                     /* the line's descriptor; -1 while closed */
	int recv_timeout_ms;        /* receive timeout in ms (option 3) */
	mbus_event_hook recv_event; /* receive-event hook, or NULL */
	struct mbus_handle_private *priv;
};

/* Options of mbus_context_set_option. */
typedef enum _mbus_context_option {
	MBUS_OPTION_MAX_DATA_RETRY = 0,   /* repeats of an unanswered read; default 0 */
	MBUS_OPTION_MAX_SEARCH_RETRY = 1, /* repeats of a silent selection; default 0 */
	MBUS_OPTION_RECV_TIMEOUT = 3,     /* receive timeout in ms; default 1000 */
	MBUS_OPTION_DEVICE_LOCK = 4,      /* nonzero: flock the device while connected */
	MBUS_OPTION_LOCK_TIMEOUT = 5, /* longest wait for the device lock in ms; default 10000 */
} mbus_context_option;

/* A new context for the serial device `device` (copied), line closed, or NULL
 * (error text set) when `device` is NULL or memory runs out. */
mbus_handle *mbus_context_serial(const char *device);

/* Releases the context, closing the line first if it is open. NULL is fine. */
void mbus_context_free(mbus_handle *handle);

/* Sets one option. 0 on success; -1 (error text set) for no context, an
 * unknown option or a negative value. */
int mbus_context_set_option(mbus_handle *handle, mbus_context_option option, long value);

/* The send hook is called with every frame the library puts on the line,
 * after it was written whole. NULL unregisters. */
void mbus_register_send_event(mbus_handle *handle, mbus_event_hook event);

/* Stores the receive hook in handle->recv_event; the library's own receiver
 * calls it with every frame or rejected bytes it took in. NULL unregisters. */
void mbus_register_recv_event(mbus_handle *handle, mbus_event_hook event);

/* Registers the receiver used for every receive of the library (mbus_recv_frame,
 * purge, ping with purge, probe); NULL restores the library's own. */
void mbus_register_recv_cb(mbus_handle *handle, mbus_recv_cb recv);

/* The library's own receiver (the one used while none is registered): reads
 * exactly the bytes mbus_parse asks for, waits handle->recv_timeout_ms from
 * the last byte. Returns an MBUS_RECV_RESULT_*. REQUIRES: line open. */
int mbus_serial_recv_frame(mbus_handle *handle, mbus_frame *frame);

/* Opens the device read-write without making it the controlling terminal:
 * raw, 8 data bits, even parity, 1 stop bit, 2400 baud, stale input dropped.
 * With option 4, takes an exclusive flock, waiting at most the lock timeout
 * while another process holds it. 0 on success (handle->fd open); -1 with the
 * error text set ("... locked by another process ..." after the wait). */
int mbus_connect(mbus_handle *handle);

/* Releases the lock and closes the line; fd becomes -1. 0; also on a closed
 * line or a NULL context. */
int mbus_disconnect(mbus_handle *handle);

/* Sets the line speed: 300, 600, 1200, 2400, 4800, 9600, 19200 or 38400.
 * 0 on success; -1 (error text set) for another rate or a closed line. */
int mbus_serial_set_baudrate(mbus_handle *handle, long baudrate);

/* Packs `frame` into `data` (at least `data_size` bytes), filling in the
 * lengths, checksum and start/stop bytes by frame->type. Returns the number
 * of bytes, or -1 for an unknown type or a buffer too small. */
int mbus_frame_pack(mbus_frame *frame, unsigned char *data, size_t data_size);

/* Packs and writes one frame whole (partial writes and EINTR handled), waits
 * until it is on the line, then calls the send hook. 0 sent; -1 error text. */
int mbus_send_frame(mbus_handle *handle, mbus_frame *frame);

/* Sends SND_NKE to `address` (0..255). With purge_response nonzero the
 * answers are taken in through the receiver and dropped. 0 = sent; -1 = not
 * sent (bad address, closed line, write failure), error text set. */
int mbus_send_ping_frame(mbus_handle *handle, int address, char purge_response);

/* Receives one frame through the receiver; its result unchanged. -1 also for
 * a NULL context or frame. */
int mbus_recv_frame(mbus_handle *handle, mbus_frame *frame);

/* Receives and drops frames until a receive times out or fails. Returns how
 * many further frames (valid or not) arrived: nonzero = at least one.
 * Gives up on a line that does not fall silent once the receive timeout plus
 * the time of 250 single-character answers at the line's speed has passed. */
int mbus_purge_frames(mbus_handle *handle);

/* MBUS_FRAME_TYPE_* of a parsed frame; 0 (ANY) for a zeroed frame or NULL. */
int mbus_frame_type(mbus_frame *frame);

/* Parses `data_size` bytes. 0: one complete valid frame, `frame` filled (bytes
 * beyond it are ignored); positive: that many bytes are still missing, never
 * more than the frame needs; negative: no valid frame (-1 bad arguments or
 * start byte, -2 length bytes, -3 second start byte, -4 checksum, -5 stop). */
int mbus_parse(mbus_frame *frame, const unsigned char *data, size_t data_size);

/* Text of the calling thread's last error; "" when there was none. The text
 * stays valid until the thread's next library call that fails. */
const char *mbus_error_str(void);

/* Nonzero when `value` is exactly 16 hexadecimal characters (either case). */
int mbus_is_secondary_address(const char *value);

/* Selects by secondary address `mask` (16 hex characters, F wild per nibble)
 * with SND_UD to 253 and classifies the answer:
 *   0  no answer (after the search retries);
 *   1  one clean ACK: the meter was read with REQ_UD2 to 253;
 *      matching_addr (17 bytes) = its secondary address in upper-case hex,
 *      *primary = the A field of its answer;
 *   2  a collision: bytes forming no valid frame, an ACK followed by more,
 *      or bytes forming no valid frame or a late ACK as the read's answer;
 *  -1  error text set: bad arguments or mask, send failure, receive error,
 *      no answer to the read (after the data retries), no long header. */
int mbus_probe_secondary_address(mbus_handle *handle, const char *mask, char *matching_addr,
                                 int *primary);

#ifdef __cplusplus
}
#endif

#endif
