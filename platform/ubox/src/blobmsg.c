/* Writing, validating and parsing named blobmsg attributes. */
#include <libubox/blobmsg.h>

#include <stdio.h>

/* Value type that each blobmsg type must satisfy (blob_check_type). */
static const int blobmsg_value_type[__BLOBMSG_TYPE_LAST] = {
    [BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_UNSPEC, [BLOBMSG_TYPE_ARRAY] = BLOB_ATTR_NESTED,
    [BLOBMSG_TYPE_TABLE] = BLOB_ATTR_NESTED,  [BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
    [BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,   [BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
    [BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,   [BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
    [BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
};

/* Each check makes the next read possible: len covers the header, the raw length fits in len, the
   payload covers blobmsg_hdr, and the name fits before its terminator is read. name demands a
   non-empty name. */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	size_t raw;
	int id;

	if (len < sizeof(struct blob_attr))
		return false;
	raw = blob_raw_len(attr);
	if (raw < sizeof(struct blob_attr) || raw > len)
		return false;
	if (blob_is_extended(attr)) {
		const struct blobmsg_hdr *hdr;
		uint16_t namelen;

		if (blob_len(attr) < sizeof(struct blobmsg_hdr))
			return false;
		hdr = (const struct blobmsg_hdr *)blob_data(attr);
		namelen = blobmsg_namelen(hdr);
		if (name && !namelen)
			return false;
		if (blob_len(attr) < (size_t)blobmsg_hdrlen(namelen))
			return false;
		if (hdr->name[namelen] != 0)
			return false;
	} else if (name) {
		return false;
	}

	/* an attribute without a name is still typed by its id: its whole
	 * payload is the value */
	id = (int)blob_id(attr);
	/* Must precede the table lookup, which id indexes. */
	if (id > BLOBMSG_TYPE_LAST)
		return false;
	/* containers are checked by whoever walks into them */
	if (blobmsg_value_type[id] == BLOB_ATTR_NESTED)
		return true;
	return blob_check_type(blobmsg_data(attr), (unsigned int)blobmsg_data_len(attr),
	                       blobmsg_value_type[id]);
}

/* Bounds the attribute by its own length field, so it checks the inner layout but not whether that
   length fits the surrounding memory; blobmsg_check_attr_len does that. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

/* Returns the number of elements, 0 for an empty container, or -1. type UNSPEC accepts mixed
   elements. Nested containers get their header and name checked, but their contents are not
   walked. */
int blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	if (type > BLOBMSG_TYPE_LAST)
		return -1;
	if (!blobmsg_check_attr_len(attr, false, len))
		return -1;

	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		/* Table entries are found by name, so an unnamed one fails the whole check; array elements
		   may be unnamed. */
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}

	rem = blobmsg_data_len(attr);
	__blobmsg_for_each_attr(cur, blobmsg_data(attr), rem)
	{
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;
		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;
		size++;
	}
	return size;
}

int blobmsg_check_array(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

bool blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
	return blobmsg_check_array_len(attr, type, len) >= 0;
}

static bool blobmsg_policy_accepts(enum blobmsg_type want, int type)
{
	if (want == BLOBMSG_TYPE_UNSPEC)
		return true;
	/* The cast accepts integers of different widths without converting them, so the reader must
	   still look at the attribute's actual type. */
	if (want == BLOBMSG_CAST_INT64)
		return type == BLOBMSG_TYPE_INT64 || type == BLOBMSG_TYPE_INT32 ||
		       type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT8;
	return type == (int)want;
}

/* Returns -EINVAL without data, -1 at a malformed attribute and otherwise 0. Zero does not mean
   that the fields were found: absent ones stay NULL in tb. After -1, slots matched earlier remain
   filled. */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                  void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;

	if (policy_len > 0)
		memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
	if (!data || !len)
		return -EINVAL;

	__blob_for_each_attr(attr, data, rem)
	{
		const struct blobmsg_hdr *hdr;
		const char *name;
		size_t namelen;
		int i;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		/* An attribute without a name header cannot match a policy entry. */
		if (!blob_is_extended(attr))
			continue;

		hdr = (const struct blobmsg_hdr *)blob_data(attr);
		name = (const char *)hdr->name;
		namelen = blobmsg_namelen(hdr);
		for (i = 0; i < policy_len; i++) {
			/* The first match keeps its slot, unlike blob_parse, where the last one wins. */
			if (!policy[i].name || tb[i])
				continue;
			if (!blobmsg_policy_accepts(policy[i].type, (int)blob_id(attr)))
				continue;
			/* The length test also rejects names with an embedded NUL, which strcmp alone would
			   take as equal to their first part. */
			if (strlen(policy[i].name) != namelen || strcmp(policy[i].name, name) != 0)
				continue;
			/* The search goes on, so one attribute can fill several slots whose entries share its
			   name and accept its type. */
			tb[i] = attr;
		}
	}
	return 0;
}

/* Matches by position and type, not by name. With a policy of string, int32 and data of int32,
   string, int32, the first int32 is skipped and the other two fill tb[0] and tb[1]. Missing data
   is an empty array here, not an error. */
int blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb,
                        void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;
	int i = 0;

	if (policy_len > 0)
		memset(tb, 0, sizeof(*tb) * (size_t)policy_len);
	if (!data || !len)
		return 0;

	/* slot i takes the next attribute of exactly its type (any, for
	 * UNSPEC); the others are passed over unchecked */
	__blob_for_each_attr(attr, data, rem)
	{
		/* Once the slots are full, the remaining attributes are not examined. */
		if (i >= policy_len)
			break;
		if (policy[i].type != BLOBMSG_TYPE_UNSPEC && blob_id(attr) != (unsigned int)policy[i].type)
			continue;
		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;
		tb[i++] = attr;
	}
	return 0;
}

/* Appends a named attribute with payload_len value bytes (zeroed) and
 * points *data at the value. NULL when the buffer cannot grow or the name
 * does not fit the 16-bit length. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
                                     size_t payload_len, void **data)
{
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;
	size_t namelen;
	size_t attrlen;

	if (!name)
		name = "";
	namelen = strlen(name);
	if (namelen > UINT16_MAX)
		return NULL;
	/* The sum is formed in size_t and limited before the cast to int for blob_new. */
	attrlen = (size_t)blobmsg_hdrlen((unsigned int)namelen) + payload_len;
	if (attrlen > BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blob_new(buf, type, (int)attrlen);
	if (!attr)
		return NULL;

	/* Flag and name length must be in place before blobmsg_data is called, because the value's
	   position depends on them. */
	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	hdr = (struct blobmsg_hdr *)blob_data(attr);
	hdr->namelen = cpu_to_be16((uint16_t)namelen);
	memcpy(hdr->name, name, namelen);
	hdr->name[namelen] = 0;
	*data = blobmsg_data(attr);
	return attr;
}

/* With NULL data and a non-zero len, the value stays zeroed. Returns 0 or -1, so callers wanting a
   bool negate the result. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data,
                      unsigned int len)
{
	struct blob_attr *attr;
	void *dest;

	attr = blobmsg_new(buf, type, name, len, &dest);
	if (!attr)
		return -1;
	if (len > 0 && data)
		memcpy(dest, data, len);
	return 0;
}

/* Makes the child the current head, so later additions go into it until it is closed. The returned
   cookie has the same form as in blob_nest_start and refers to the parent. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	struct blob_attr *head;
	unsigned long offset;
	void *data;

	if (!buf->head)
		return NULL;
	if (!name)
		name = "";
	offset = (unsigned long)((char *)buf->head - (char *)buf->buf) + BLOB_COOKIE;
	head = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &data);
	if (!head)
		return NULL;
	/* the parent counts the child's header now and its contents at close */
	blob_set_raw_len(buf->head,
	                 (unsigned int)(blob_pad_len(buf->head) -
	                                (size_t)blobmsg_hdrlen((unsigned int)strlen(name))));
	buf->head = head;
	return (void *)offset;
}

/* Reserves room for a string that the caller writes directly. Until blobmsg_add_string_buffer is
   called nothing else may be added, because the next attribute would take the same place. */
void *blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	struct blob_attr *attr;
	void *data;

	/* one spare byte so that a full maxlen string still has its NUL */
	attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, (size_t)maxlen + 1, &data);
	if (!attr)
		return NULL;
	/* kept outside the parent until blobmsg_add_string_buffer */
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) - blob_pad_len(attr)));
	/* Removes the reserved value from the length, leaving header and name. It must follow the
	   parent's adjustment, which needs the full reserved size. */
	blob_set_raw_len(attr, (unsigned int)(blob_raw_len(attr) - maxlen - 1));
	return data;
}

/* For use between allocating and adding a string buffer. The pending attribute is found directly
   behind the head. Pointers from earlier calls may be stale afterwards, so the caller continues
   with the result; on NULL the pending string is still there. */
void *blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr = blob_next(buf->head);
	size_t offset = (size_t)((char *)attr - (char *)buf->buf) + blob_pad_len(attr);
	/* The extra alignment unit covers the NUL and the padding: maxlen 5 needs 6 bytes, padded to
	   8, and 9 are requested. */
	size_t need = offset + (size_t)maxlen + BLOB_ATTR_ALIGN;

	if (need > (size_t)buf->buflen) {
		if (need > BLOB_ATTR_LEN_MASK ||
		    !blob_buf_grow(buf, (int)(need - (size_t)buf->buflen)))
			return NULL;
		attr = blob_next(buf->head);
	}
	return blobmsg_data(attr);
}

/* Commits the pending string, whose text must be NUL-terminated by now. The length comes from
   strlen, so unused reserve is given up: "abc" adds 4 bytes however much was reserved. */
void blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr = blob_next(buf->head);
	size_t len = strlen((const char *)blobmsg_data(attr)) + 1;

	blob_set_raw_len(attr, (unsigned int)(blob_raw_len(attr) + len));
	/* Bytes after the NUL may hold remains of longer text, so the padding is cleared again. */
	blob_fill_pad(attr);
	blob_set_raw_len(buf->head, (unsigned int)(blob_raw_len(buf->head) + blob_pad_len(attr)));
}

/* Formats twice, first to measure and then into the buffer. Returns the length without the NUL, or
   -1: "%d" with 42 returns 2 and stores 3 bytes. */
int blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char *sbuf;
	int len;

	/* A va_list is used up by one pass, so measuring works on a copy. */
	va_copy(arg2, arg);
	len = vsnprintf(NULL, 0, format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;
	sbuf = blobmsg_alloc_string_buffer(buf, name, (unsigned int)len + 1);
	if (!sbuf)
		return -1;
	len = vsnprintf(sbuf, (size_t)len + 1, format, arg);
	blobmsg_add_string_buffer(buf);
	return len;
}

int blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;
	int ret;

	va_start(ap, format);
	ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);
	return ret;
}
