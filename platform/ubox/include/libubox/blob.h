/* Binary attributes: a 4-byte big-endian header (extended bit, 7-bit id,
 * 24-bit length including the header but not the padding) followed by the
 * payload, each attribute padded with zeros to 4 bytes. A blob_buf builds
 * such attributes in a growing buffer. Not thread-safe: one buffer, one
 * thread. */
#ifndef _BLOB_H__
#define _BLOB_H__

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils.h"

#define BLOB_COOKIE 0x01234567

enum {
	BLOB_ATTR_UNSPEC,
	BLOB_ATTR_NESTED,
	BLOB_ATTR_BINARY,
	BLOB_ATTR_STRING,
	BLOB_ATTR_INT8,
	BLOB_ATTR_INT16,
	BLOB_ATTR_INT32,
	BLOB_ATTR_INT64,
	BLOB_ATTR_DOUBLE,
	BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK 0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN 4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
	uint32_t id_len;
	char data[];
} __packed;

/* Validation rule for blob_parse: type is a BLOB_ATTR_* value (UNSPEC:
 * any), minlen/maxlen bound the payload when non-zero, validate may veto. */
struct blob_attr_info {
	unsigned int type;
	unsigned int minlen;
	unsigned int maxlen;
	bool (*validate)(const struct blob_attr_info *, struct blob_attr *);
};

/* head: the container being written (the root after blob_buf_init).
 * grow: makes room for minlen more bytes, false when it cannot.
 * Zero the struct before its first blob_buf_init. */
struct blob_buf {
	struct blob_attr *head;
	bool (*grow)(struct blob_buf *buf, int minlen);
	int buflen;
	void *buf;
};

/* Payload of the attribute. */
static inline void *blob_data(const struct blob_attr *attr)
{
	return (void *)attr->data;
}

static inline unsigned int blob_id(const struct blob_attr *attr)
{
	int id = (be32_to_cpu(attr->id_len) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
	return id;
}

static inline bool blob_is_extended(const struct blob_attr *attr)
{
	return !!(attr->id_len & cpu_to_be32(BLOB_ATTR_EXTENDED));
}

/* Header plus payload, without padding. */
static inline size_t blob_raw_len(const struct blob_attr *attr)
{
	return be32_to_cpu(attr->id_len) & BLOB_ATTR_LEN_MASK;
}

/* Payload length. */
static inline size_t blob_len(const struct blob_attr *attr)
{
	return blob_raw_len(attr) - sizeof(struct blob_attr);
}

/* Bytes the attribute occupies, padding included. */
static inline size_t blob_pad_len(const struct blob_attr *attr)
{
	size_t len = blob_raw_len(attr);
	len = (len + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1);
	return len;
}

static inline uint8_t blob_get_u8(const struct blob_attr *attr)
{
	return *((uint8_t *)attr->data);
}

static inline uint16_t blob_get_u16(const struct blob_attr *attr)
{
	uint16_t *tmp = (uint16_t *)attr->data;
	return be16_to_cpu(*tmp);
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr)
{
	uint32_t *tmp = (uint32_t *)attr->data;
	return be32_to_cpu(*tmp);
}

static inline uint64_t blob_get_u64(const struct blob_attr *attr)
{
	uint32_t *ptr = (uint32_t *)blob_data(attr);
	uint64_t tmp = ((uint64_t)be32_to_cpu(ptr[0])) << 32;
	tmp |= be32_to_cpu(ptr[1]);
	return tmp;
}

static inline int8_t blob_get_int8(const struct blob_attr *attr)
{
	return blob_get_u8(attr);
}

static inline int16_t blob_get_int16(const struct blob_attr *attr)
{
	return blob_get_u16(attr);
}

static inline int32_t blob_get_int32(const struct blob_attr *attr)
{
	return blob_get_u32(attr);
}

static inline int64_t blob_get_int64(const struct blob_attr *attr)
{
	return blob_get_u64(attr);
}

static inline const char *blob_get_string(const struct blob_attr *attr)
{
	return attr->data;
}

/* The attribute that follows attr in its list. */
static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
	return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

/* Zeroes the padding after the payload. */
extern void blob_fill_pad(struct blob_attr *attr);
/* Sets the raw length (header included), keeping id and extended bit. */
extern void blob_set_raw_len(struct blob_attr *attr, unsigned int len);
/* true when both are NULL or byte-identical (padding included). */
extern bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2);
/* Starts an empty root attribute with this id, reusing the allocation.
 * 0, or -ENOMEM. */
extern int blob_buf_init(struct blob_buf *buf, int id);
/* Frees the buffer; safe on a zeroed or already freed struct. */
extern void blob_buf_free(struct blob_buf *buf);
/* Makes room for `required` more bytes; false when it cannot. */
extern bool blob_buf_grow(struct blob_buf *buf, int required);
/* Appends an attribute with `payload` bytes of zeroed payload to head;
 * NULL when the buffer cannot grow. The pointer is valid until the next
 * write to the buffer. */
extern struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload);
/* Opens a container; the cookie (an offset) goes to blob_nest_end. NULL
 * when the buffer cannot grow. */
extern void *blob_nest_start(struct blob_buf *buf, int id);
extern void blob_nest_end(struct blob_buf *buf, void *cookie);
extern struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);
/* true when len bytes at ptr are a valid payload of BLOB_ATTR_* type. */
extern bool blob_check_type(const void *ptr, unsigned int len, int type);
/* Fills data[id] for ids < max from the children of attr; children failing
 * info are skipped, the last of repeated ids wins. Returns the number of
 * distinct ids found. */
extern int blob_parse(struct blob_attr *attr, struct blob_attr **data,
                      const struct blob_attr_info *info, int max);
/* As blob_parse, but trusts no more than attr_len bytes at attr. */
extern int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                                const struct blob_attr_info *info, int max);
/* malloc'ed copy of attr (padded length), or NULL. */
extern struct blob_attr *blob_memdup(struct blob_attr *attr);
/* Appends len bytes (one or more complete attributes) to head. */
extern struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len);

static inline struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str)
{
	return blob_put(buf, id, str, strlen(str) + 1);
}

static inline struct blob_attr *blob_put_u8(struct blob_buf *buf, int id, uint8_t val)
{
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u16(struct blob_buf *buf, int id, uint16_t val)
{
	val = cpu_to_be16(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val)
{
	val = cpu_to_be32(val);
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u64(struct blob_buf *buf, int id, uint64_t val)
{
	val = cpu_to_be64(val);
	return blob_put(buf, id, &val, sizeof(val));
}

#define blob_put_int8 blob_put_u8
#define blob_put_int16 blob_put_u16
#define blob_put_int32 blob_put_u32
#define blob_put_int64 blob_put_u64

/* Walks a bare list of attributes whose byte count is preset in rem
 * (declare rem as size_t). */
#define __blob_for_each_attr(pos, attr, rem)                                                       \
	for (pos = (struct blob_attr *)attr;                                                       \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) &&                      \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                                      \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

/* Walks the children of the container attr (declare rem as size_t). */
#define blob_for_each_attr(pos, attr, rem)                                                         \
	for (rem = attr ? blob_len(attr) : 0,                                                      \
	    pos = (struct blob_attr *)(attr ? blob_data(attr) : NULL);                             \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) &&                      \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                                      \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
