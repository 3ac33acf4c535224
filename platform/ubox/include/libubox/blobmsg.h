/* Named, typed attributes on top of blob: the extended bit set, the id is
 * the type, and the payload starts with a big-endian name length, the name,
 * a NUL and zero padding to 4 bytes, followed by the value. Tables hold
 * named children, arrays unnamed ones. Not thread-safe: one buffer, one
 * thread. */
#ifndef __BLOBMSG_H
#define __BLOBMSG_H

#include <stdarg.h>

#include "blob.h"

#define BLOBMSG_ALIGN 2
#define BLOBMSG_PADDING(len) (((len) + (1 << BLOBMSG_ALIGN) - 1) & ~((1 << BLOBMSG_ALIGN) - 1))

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	__BLOBMSG_TYPE_LAST,
	BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	/* policy only: accepts INT8, INT16, INT32 and INT64 */
	BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
	uint16_t namelen;
	uint8_t name[];
} __packed;

/* One expected argument of blobmsg_parse; a NULL name matches nothing. */
struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

/* Size of the name header for a name of namelen bytes. */
static inline int blobmsg_hdrlen(unsigned int namelen)
{
	return BLOBMSG_PADDING(sizeof(struct blobmsg_hdr) + namelen + 1);
}

static inline void blobmsg_clear_name(struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);
	hdr->name[0] = 0;
}

static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr = (struct blobmsg_hdr *)blob_data(attr);
	return (const char *)hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return blob_id(attr);
}

static inline uint16_t blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	return be16_to_cpu(hdr->namelen);
}

/* The value: past the name header when extended, else the payload. */
static inline void *blobmsg_data(const struct blob_attr *attr)
{
	struct blobmsg_hdr *hdr;
	char *data;

	if (!attr)
		return NULL;

	hdr = (struct blobmsg_hdr *)blob_data(attr);
	data = (char *)blob_data(attr);

	if (blob_is_extended(attr))
		data += blobmsg_hdrlen(blobmsg_namelen(hdr));

	return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	uint8_t *start, *end;

	if (!attr)
		return 0;

	start = (uint8_t *)blob_data(attr);
	end = (uint8_t *)blobmsg_data(attr);

	return blob_len(attr) - (end - start);
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

/* true when attr is a well-formed blobmsg attribute: a known type whose
 * value has its size (strings non-empty and NUL-terminated, integers exact;
 * tables and arrays are not looked into). With name it must carry a
 * non-empty name; without, an attribute with no name header is judged by its
 * id and whole payload. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/* As blobmsg_check_attr, trusting no more than len bytes at attr. */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);

/* true when every child of the table or array attr is valid (and of type,
 * unless type is BLOBMSG_TYPE_UNSPEC). The _len forms trust no more than len
 * bytes at attr. */
bool blobmsg_check_attr_list(const struct blob_attr *attr, int type);
bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len);

/* Number of valid children of the table or array attr (all of type, unless
 * UNSPEC), or -1 when one is invalid. */
int blobmsg_check_array(const struct blob_attr *attr, int type);
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len);

/* Fills tb[i] with the first attribute of the list data/len whose name and
 * type match policy[i]. -EINVAL for an empty list, -1 at the first
 * malformed attribute (slots filled so far stay), else 0. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len);

/* As blobmsg_parse, but by position and without names: tb[0] takes the
 * first attribute of policy[0]'s type, tb[1] the next one after it of
 * policy[1]'s type, and so on (UNSPEC takes any; attributes of another type
 * are passed over unchecked). 0, also for an empty list; -1 at the first
 * malformed attribute a slot would take (earlier slots stay). */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                        void *data, unsigned int len);

/* Appends a named attribute; 0, or -1 when the buffer cannot grow. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len);

static inline int blobmsg_parse_attr(const struct blobmsg_policy *policy, int policy_len,
                                     struct blob_attr **tb, struct blob_attr *data)
{
	return blobmsg_parse(policy, policy_len, tb, blobmsg_data(data), blobmsg_len(data));
}

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	union {
		double d;
		uint64_t u;
	} v;
	v.d = val;
	v.u = cpu_to_be64(v.u);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &v.u, 8);
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, 1);
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	val = cpu_to_be16(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, 2);
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	val = cpu_to_be32(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, 4);
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	val = cpu_to_be64(val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, 8);
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, strlen(string) + 1);
}

/* Copies type, name and value of a blobmsg attribute. */
static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr), blobmsg_data(attr),
	                         blobmsg_data_len(attr));
}

/* Opens a table (array false) or array; the cookie goes to the matching
 * close. NULL when the buffer cannot grow. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

/* blob_buf_init with the root typed as a table. */
static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

/* Reserves a string attribute with room for maxlen bytes plus NUL and
 * returns where to write it (NULL when the buffer cannot grow); finish with
 * blobmsg_add_string_buffer. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen);
/* Enlarges the reserved string to maxlen bytes; NULL when it cannot. */
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen);
/* Trims the reserved string to its strlen. */
void blobmsg_add_string_buffer(struct blob_buf *buf);

/* Appends a formatted string; its length, or -1. */
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg);
int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The getters check neither type nor NULL (blobmsg_get_string(NULL) gives
 * NULL). */
static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	return *(uint8_t *)blobmsg_data(attr);
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	return be16_to_cpu(*(uint16_t *)blobmsg_data(attr));
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	return be32_to_cpu(*(uint32_t *)blobmsg_data(attr));
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint32_t *ptr = (uint32_t *)blobmsg_data(attr);
	uint64_t tmp = ((uint64_t)be32_to_cpu(ptr[0])) << 32;
	tmp |= be32_to_cpu(ptr[1]);
	return tmp;
}

/* Any integer type widened without sign extension; 0 for other types. */
static inline uint64_t blobmsg_cast_u64(struct blob_attr *attr)
{
	uint64_t tmp = 0;

	if (blobmsg_type(attr) == BLOBMSG_TYPE_INT64)
		tmp = blobmsg_get_u64(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT32)
		tmp = blobmsg_get_u32(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT16)
		tmp = blobmsg_get_u16(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT8)
		tmp = blobmsg_get_u8(attr);

	return tmp;
}

/* Any integer type widened with sign extension (an INT8 200 reads -56);
 * 0 for other types. */
static inline int64_t blobmsg_cast_s64(struct blob_attr *attr)
{
	int64_t tmp = 0;

	if (blobmsg_type(attr) == BLOBMSG_TYPE_INT64)
		tmp = (int64_t)blobmsg_get_u64(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT32)
		tmp = (int32_t)blobmsg_get_u32(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT16)
		tmp = (int16_t)blobmsg_get_u16(attr);
	else if (blobmsg_type(attr) == BLOBMSG_TYPE_INT8)
		tmp = (int8_t)blobmsg_get_u8(attr);

	return tmp;
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	union {
		double d;
		uint64_t u;
	} v;
	v.u = blobmsg_get_u64(attr);
	return v.d;
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	if (!attr)
		return NULL;

	return (char *)blobmsg_data(attr);
}

/* Walks the children of a table or array (declare rem as size_t). */
#define blobmsg_for_each_attr(pos, attr, rem)                                                      \
	for (rem = attr ? blobmsg_data_len(attr) : 0,                                              \
	    pos = (struct blob_attr *)(attr ? blobmsg_data(attr) : NULL);                          \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) &&                      \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                                      \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

/* Walks a bare list of blobmsg attributes whose byte count is preset in
 * rem. */
#define __blobmsg_for_each_attr(pos, attr, rem)                                                    \
	for (pos = (struct blob_attr *)attr;                                                       \
	     rem >= sizeof(struct blob_attr) && (blob_pad_len(pos) <= rem) &&                      \
	     (blob_pad_len(pos) >= sizeof(struct blob_attr));                                      \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
