/* The master's exchanges: sending frames, ping, receive, purge and the probe
 * by secondary address. Runs on the caller's thread; the caller holds the
 * line (one thread per context). */
#include "internal.h"
#include "hex/raru_hex.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <platform_fault.h>

/* A purge takes what every meter of a full bus can answer to one request,
 * back to back (250 single characters of 11 bits), and then gives up, so
 * that endless noise does not keep it going for ever. */
#define PURGE_ANSWERS 250
#define BITS_PER_CHARACTER 11

static long long monotonic_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int mbus_send_frame_internal(mbus_handle *handle, mbus_frame *frame)
{
	unsigned char buf[MBUS_FRAME_MAX_LENGTH];
	int len = mbus_frame_pack(frame, buf, sizeof(buf));
	if (len < 0) {
		mbus_set_error("Failed to pack frame");
		return -1;
	}
	return mbus_write_frame_bytes(handle, buf, (size_t)len);
}

int mbus_send_frame(mbus_handle *handle, mbus_frame *frame)
{
	if (platform_fault_hit("mbus_send_frame")) {
		mbus_set_error("Failed to send frame: injected fault");
		return -1;
	}
	if (!handle || !frame) {
		mbus_set_error("No context or frame given");
		return -1;
	}
	return mbus_send_frame_internal(handle, frame);
}

int mbus_recv_internal(mbus_handle *handle, mbus_frame *frame)
{
	memset(frame, 0, sizeof(*frame));
	if (handle->priv->recv)
		return handle->priv->recv(handle, frame);
	return mbus_serial_recv_frame(handle, frame);
}

int mbus_recv_frame(mbus_handle *handle, mbus_frame *frame)
{
	if (platform_fault_hit("mbus_recv_frame")) {
		mbus_set_error("Failed to receive: injected fault");
		return MBUS_RECV_RESULT_ERROR;
	}
	if (!handle || !frame) {
		mbus_set_error("No context or frame given");
		return MBUS_RECV_RESULT_ERROR;
	}
	if (handle->priv->recv)
		return handle->priv->recv(handle, frame);
	return mbus_serial_recv_frame(handle, frame);
}

int mbus_purge_internal(mbus_handle *handle)
{
	long baud = handle->priv->baudrate > 0 ? handle->priv->baudrate : 2400;
	long long deadline = monotonic_us() + (long long)handle->recv_timeout_ms * 1000 +
	                     (long long)PURGE_ANSWERS * BITS_PER_CHARACTER * 1000000 / baud;
	int count = 0;
	mbus_frame frame;
	do {
		int rc = mbus_recv_internal(handle, &frame);
		if (rc != MBUS_RECV_RESULT_OK && rc != MBUS_RECV_RESULT_INVALID)
			break;
		count++;
	} while (monotonic_us() < deadline);
	return count;
}

int mbus_purge_frames(mbus_handle *handle)
{
	if (!handle)
		return 0;
	return mbus_purge_internal(handle);
}

static void short_frame(mbus_frame *frame, unsigned char control, unsigned char address)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = MBUS_FRAME_TYPE_SHORT;
	frame->control = control;
	frame->address = address;
}

int mbus_send_ping_frame(mbus_handle *handle, int address, char purge_response)
{
	if (platform_fault_hit("mbus_send_ping_frame")) {
		mbus_set_error("Failed to send ping frame: injected fault");
		return -1;
	}
	if (!handle) {
		mbus_set_error("No context given");
		return -1;
	}
	if (address < 0 || address > 255) {
		mbus_set_error("Invalid primary address %d", address);
		return -1;
	}
	mbus_frame frame;
	short_frame(&frame, MBUS_CONTROL_MASK_SND_NKE, (unsigned char)address);
	if (mbus_send_frame_internal(handle, &frame) != 0)
		return -1;
	if (purge_response)
		mbus_purge_internal(handle);
	return 0;
}

/* SND_UD to 253, CI 52h: the ID digits as BCD least significant byte first
 * (F a wildcard nibble), then manufacturer, version and medium as written. */
static void select_frame(mbus_frame *frame, const char *mask)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = MBUS_FRAME_TYPE_LONG;
	frame->control = MBUS_CONTROL_MASK_SND_UD;
	frame->address = MBUS_ADDRESS_NETWORK_LAYER;
	frame->control_information = MBUS_CONTROL_INFO_SELECT_SLAVE;
	for (int i = 0; i < 4; i++)
		frame->data[i] = (unsigned char)hex_byte(mask + 6 - 2 * i);
	for (int i = 4; i < 8; i++)
		frame->data[i] = (unsigned char)hex_byte(mask + 2 * i);
	frame->data_size = 8;
}

/* The secondary address from a long header, in the layout of a mask. */
static int header_address(const mbus_frame *frame, char *out)
{
	unsigned char id[4], rest[4];
	if (frame->type != MBUS_FRAME_TYPE_LONG || frame->data_size < 12)
		return -1;
	if (frame->control_information == MBUS_CONTROL_INFO_RESP_VARIABLE) {
		memcpy(id, frame->data, 4);
		memcpy(rest, frame->data + 4, 4);
	} else if (frame->control_information == MBUS_CONTROL_INFO_RESP_VARIABLE_MSB) {
		/* Mode 2: every field most significant byte first. */
		for (int i = 0; i < 4; i++)
			id[i] = frame->data[3 - i];
		rest[0] = frame->data[5];
		rest[1] = frame->data[4];
		rest[2] = frame->data[6];
		rest[3] = frame->data[7];
	} else {
		return -1;
	}
	snprintf(out, 17, "%02X%02X%02X%02X%02X%02X%02X%02X", id[3], id[2], id[1], id[0], rest[0],
	         rest[1], rest[2], rest[3]);
	return 0;
}

static int is_rsp_ud(const mbus_frame *frame)
{
	return (frame->control & 0xCF) == 0x08;
}

/* Sends `request` and receives one answer, repeating a silent exchange
 * `retries` times. Returns the last receive result, or a result of -4 when
 * sending failed (error text set). */
static int exchange(mbus_handle *handle, mbus_frame *request, long retries, mbus_frame *answer)
{
	int rc = MBUS_RECV_RESULT_TIMEOUT;
	for (long attempt = 0; attempt <= retries; attempt++) {
		mbus_frame copy = *request;
		if (mbus_send_frame_internal(handle, &copy) != 0)
			return -4;
		rc = mbus_recv_internal(handle, answer);
		if (rc != MBUS_RECV_RESULT_TIMEOUT)
			break;
	}
	return rc;
}

int mbus_probe_secondary_address(mbus_handle *handle, const char *mask, char *matching_addr,
                                 int *primary)
{
	if (platform_fault_hit("mbus_probe_secondary_address")) {
		mbus_set_error("Failed to probe secondary address: injected fault");
		return MBUS_PROBE_ERROR;
	}
	if (!handle || !mask || !matching_addr || !primary) {
		mbus_set_error("No context, mask or result buffer given");
		return MBUS_PROBE_ERROR;
	}
	if (!mbus_is_secondary_address(mask)) {
		mbus_set_error("Invalid secondary address mask");
		return MBUS_PROBE_ERROR;
	}

	mbus_frame request, answer;
	select_frame(&request, mask);
	int rc = exchange(handle, &request, handle->priv->search_retry, &answer);
	if (rc == -4)
		return MBUS_PROBE_ERROR;
	if (rc == MBUS_RECV_RESULT_TIMEOUT)
		return MBUS_PROBE_NOTHING;
	if (rc == MBUS_RECV_RESULT_ERROR) {
		mbus_set_error("Failed to receive the answer to the selection");
		return MBUS_PROBE_ERROR;
	}
	if (rc != MBUS_RECV_RESULT_OK || answer.type != MBUS_FRAME_TYPE_ACK) {
		mbus_purge_internal(handle);
		return MBUS_PROBE_COLLISION;
	}
	/* A second answer may start late in the window: listen to its end. */
	if (mbus_purge_internal(handle) > 0)
		return MBUS_PROBE_COLLISION;

	short_frame(&request, MBUS_CONTROL_MASK_REQ_UD2, MBUS_ADDRESS_NETWORK_LAYER);
	rc = exchange(handle, &request, handle->priv->data_retry, &answer);
	if (rc == -4)
		return MBUS_PROBE_ERROR;
	if (rc == MBUS_RECV_RESULT_TIMEOUT) {
		mbus_set_error("No answer from the selected device");
		return MBUS_PROBE_ERROR;
	}
	if (rc == MBUS_RECV_RESULT_ERROR) {
		mbus_set_error("Failed to receive the answer of the selected device");
		return MBUS_PROBE_ERROR;
	}
	if (rc != MBUS_RECV_RESULT_OK || answer.type == MBUS_FRAME_TYPE_ACK) {
		/* Two meters whose ACKs coincided now answer at once, or a second
		 * ACK came later than the window we listened to. */
		mbus_purge_internal(handle);
		return MBUS_PROBE_COLLISION;
	}
	if (!is_rsp_ud(&answer)) {
		mbus_set_error("Unexpected answer from the selected device");
		return MBUS_PROBE_ERROR;
	}
	char address[17];
	if (header_address(&answer, address) != 0) {
		mbus_set_error("Answer of the selected device has no long header");
		return MBUS_PROBE_ERROR;
	}
	memcpy(matching_addr, address, 17);
	*primary = answer.address;
	return MBUS_PROBE_SINGLE;
}
