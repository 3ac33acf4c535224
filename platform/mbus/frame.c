/* Frame packing, parsing and secondary-address text checks: pure functions
 * without any I/O, safe from any thread. */
#include "internal.h"
#include "hex/raru_hex.h"

#include <string.h>

/* Header bytes of a control or long frame: 68 L L 68. */
#define LONG_HEADER 4

/* The sum wraps modulo 256: FF and 02 give 01. */
static unsigned char sum(const unsigned char *data, size_t len)
{
	unsigned char cs = 0;
	for (size_t i = 0; i < len; i++)
		cs = (unsigned char)(cs + data[i]);
	return cs;
}

/* Returns the number of bytes written, or -1 for a null pointer, an unknown type or too small a
   buffer. Except for an ACK, it also fills the start, length, checksum and stop fields of the
   caller's frame. */
int mbus_frame_pack(mbus_frame *frame, unsigned char *data, size_t data_size)
{
	if (!frame || !data)
		return -1;
	switch (frame->type) {
	case MBUS_FRAME_TYPE_ACK:
		if (data_size < 1)
			return -1;
		data[0] = MBUS_FRAME_ACK_START;
		return 1;
	case MBUS_FRAME_TYPE_SHORT:
		if (data_size < 5)
			return -1;
		frame->start1 = MBUS_FRAME_SHORT_START;
		frame->checksum = (unsigned char)(frame->control + frame->address);
		frame->stop = MBUS_FRAME_STOP;
		data[0] = frame->start1;
		data[1] = frame->control;
		data[2] = frame->address;
		data[3] = frame->checksum;
		data[4] = frame->stop;
		return 5;
	case MBUS_FRAME_TYPE_CONTROL:
	case MBUS_FRAME_TYPE_LONG: {
		/* A control frame carries no data, so whatever data_size holds is ignored for it. */
		size_t n = frame->type == MBUS_FRAME_TYPE_CONTROL ? 0 : frame->data_size;
		/* The 9 are four header bytes, three fixed fields, checksum and stop. Testing n first also
		   keeps n + 9 from wrapping. */
		if (n > MBUS_FRAME_DATA_LENGTH || data_size < n + 9)
			return -1;
		frame->start1 = frame->start2 = MBUS_FRAME_LONG_START;
		/* The length counts the three fixed fields and the data, not header, checksum or stop: 5
		   data bytes give length 8 and 14 bytes in all. */
		frame->length1 = frame->length2 = (unsigned char)(3 + n);
		frame->stop = MBUS_FRAME_STOP;
		data[0] = frame->start1;
		data[1] = frame->length1;
		data[2] = frame->length2;
		data[3] = frame->start2;
		data[4] = frame->control;
		data[5] = frame->address;
		data[6] = frame->control_information;
		if (n)
			memcpy(data + 7, frame->data, n);
		frame->checksum = sum(data + 4, 3 + n);
		data[7 + n] = frame->checksum;
		data[8 + n] = frame->stop;
		return (int)(n + 9);
	}
	default:
		return -1;
	}
}

/* Returns the number of bytes still missing, 0 when parsed, -4 for a bad checksum or -5 for a bad
   stop byte. The frame is written only after all checks pass. */
static int parse_short(mbus_frame *frame, const unsigned char *data, size_t size)
{
	if (size < 5)
		return (int)(5 - size);
	if (data[3] != (unsigned char)(data[1] + data[2]))
		return -4;
	if (data[4] != MBUS_FRAME_STOP)
		return -5;
	memset(frame, 0, sizeof(*frame));
	frame->start1 = data[0];
	frame->control = data[1];
	frame->address = data[2];
	frame->checksum = data[3];
	frame->stop = data[4];
	frame->type = MBUS_FRAME_TYPE_SHORT;
	return 0;
}

static int parse_long(mbus_frame *frame, const unsigned char *data, size_t size)
{
	/* Judge each header byte as soon as it is there, and ask for no byte
	 * behind the header until the header is known to be sound. */
	if (size >= 2 && data[1] < 3)
		return -2;
	if (size >= 3 && data[2] != data[1])
		return -2;
	if (size >= 4 && data[3] != MBUS_FRAME_LONG_START)
		return -3;
	if (size < LONG_HEADER)
		return (int)(LONG_HEADER - size);

	size_t l = data[1];
	/* With l = 8 the total is 14, so 10 bytes at hand return 4, the number still to read. */
	size_t total = l + 6;
	if (size < total)
		return (int)(total - size);
	if (data[4 + l] != sum(data + 4, l))
		return -4;
	if (data[5 + l] != MBUS_FRAME_STOP)
		return -5;
	memset(frame, 0, sizeof(*frame));
	frame->start1 = data[0];
	frame->length1 = data[1];
	frame->length2 = data[2];
	frame->start2 = data[3];
	frame->control = data[4];
	frame->address = data[5];
	frame->control_information = data[6];
	/* Cannot wrap, since a length below 3 was turned away above. */
	frame->data_size = l - 3;
	if (frame->data_size)
		memcpy(frame->data, data + 7, frame->data_size);
	frame->checksum = data[4 + l];
	frame->stop = data[5 + l];
	frame->type = l == 3 ? MBUS_FRAME_TYPE_CONTROL : MBUS_FRAME_TYPE_LONG;
	return 0;
}

/* A positive result asks for that many more bytes, so a caller can read on and parse again from
   the start of the buffer; a negative one rejects the input. Bytes behind a complete frame are
   ignored. */
int mbus_parse(mbus_frame *frame, const unsigned char *data, size_t data_size)
{
	if (!frame || (!data && data_size))
		return -1;
	/* Nothing read yet: one byte is enough to tell the kind of frame. */
	if (data_size == 0)
		return 1;
	switch (data[0]) {
	case MBUS_FRAME_ACK_START:
		memset(frame, 0, sizeof(*frame));
		frame->start1 = data[0];
		frame->type = MBUS_FRAME_TYPE_ACK;
		return 0;
	case MBUS_FRAME_SHORT_START:
		return parse_short(frame, data, data_size);
	case MBUS_FRAME_LONG_START:
		return parse_long(frame, data, data_size);
	default:
		return -1;
	}
}

int mbus_frame_type(mbus_frame *frame)
{
	return frame ? frame->type : MBUS_FRAME_TYPE_ANY;
}

int mbus_is_secondary_address(const char *value)
{
	if (!value)
		return 0;
	/* Digit by digit: a shorter text ends at its NUL, which is no digit. */
	for (int i = 0; i < 16; i++)
		if (hex_digit(value[i]) < 0)
			return 0;
	/* Reached only after 16 digits, so this character is within the text; a longer text fails
	   here. */
	return value[16] == '\0';
}
