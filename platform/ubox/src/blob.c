/* Building and parsing blob attributes in a growing buffer. Containers are
 * referred to by their offset in the buffer (plus BLOB_COOKIE, so that a
 * cookie is never NULL) because the buffer moves when it grows. */
#include <libubox/blob.h>

#include <platform_fault.h>

/* Memory is added in whole steps of this many bytes. */
#define BLOB_GROW_STEP 256

/* An offset stays valid when realloc moves the buffer, whereas an attribute pointer does not.
   offset_to_attr is the inverse and needs the same buffer. */
static unsigned long attr_to_offset(struct blob_buf *buf, struct blob_attr *attr)
{
	return (unsigned long)((char *)attr - (char *)buf->buf) + BLOB_COOKIE;
}

static struct blob_attr *offset_to_attr(struct blob_buf *buf, unsigned long offset)
{
	return (struct blob_attr *)((char *)buf->buf + (offset - BLOB_COOKIE));
}

/* Rounds up to the attribute alignment; with an alignment of 4, 5 becomes 8 and 8 stays 8. */
static size_t pad4(size_t len)
{
	return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static bool blob_default_grow(struct blob_buf *buf, int minlen)
{
	/* Adds at least one byte more than asked: minlen 10 gives 256, and minlen 256 gives 512. */
	int delta = ((minlen / BLOB_GROW_STEP) + 1) * BLOB_GROW_STEP;
	void *mem;

	if (platform_fault_hit("blob_buf_grow"))
		return false;
	mem = realloc(buf->buf, (size_t)buf->buflen + (size_t)delta);
	if (!mem)
		return false;
	/* realloc leaves the added bytes undefined, so they are cleared here. */
	memset((char *)mem + buf->buflen, 0, (size_t)delta);
	buf->buf = mem;
	buf->buflen += delta;
	return true;
}

/* Callers must derive their attribute pointers again after a successful call, since only buf->head
   is moved along. On failure the old memory and head remain usable. */
bool blob_buf_grow(struct blob_buf *buf, int required)
{
	unsigned long head = buf->head ? attr_to_offset(buf, buf->head) : 0;

	if (required <= 0)
		return true;
	/* a buffer never holds more than one attribute's maximum length */
	if ((long)buf->buflen + required > BLOB_ATTR_LEN_MASK)
		return false;
	if (!buf->grow || !buf->grow(buf, required))
		return false;
	if (head)
		buf->head = offset_to_attr(buf, head);
	return true;
}

static void blob_init(struct blob_attr *attr, int id, unsigned int len)
{
	uint32_t id_len = ((uint32_t)id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;

	id_len |= len & BLOB_ATTR_LEN_MASK;
	attr->id_len = cpu_to_be32(id_len);
}

/* Writes a fresh attribute header at pos with `payload` zeroed payload
 * bytes, growing the buffer as needed. NULL when it cannot grow. */
static struct blob_attr *blob_add(struct blob_buf *buf, struct blob_attr *pos, int id,
                                  size_t payload)
{
	/* Taken before growing, because pos may point into released memory afterwards. */
	unsigned long offset = attr_to_offset(buf, pos);
	size_t end = (offset - BLOB_COOKIE) + pad4(sizeof(struct blob_attr) + payload);
	struct blob_attr *attr;

	if (payload > BLOB_ATTR_LEN_MASK)
		return NULL;
	if (end > (size_t)buf->buflen) {
		if (!blob_buf_grow(buf, (int)(end - (size_t)buf->buflen)))
			return NULL;
	}
	attr = offset_to_attr(buf, offset);
	/* The header records the unpadded length, while the space taken is padded. A 5-byte payload
	   gives a raw length of 9 in 12 bytes. */
	blob_init(attr, id, (unsigned int)(payload + sizeof(struct blob_attr)));
	memset(attr->data, 0, pad4(payload));
	return attr;
}

/* Clears the bytes between the raw and the padded length, for example the last 2 of 8 when the raw
   length is 6. blob_attr_equal compares these bytes too. */
void blob_fill_pad(struct blob_attr *attr)
{
	char *buf = (char *)attr;
	size_t len = blob_pad_len(attr);
	size_t delta = len - blob_raw_len(attr);

	if (delta > 0)
		memset(buf + len - delta, 0, delta);
}

/* Replaces just the length bits, so the id and the extended flag survive. Bits of len above the
   mask are dropped, so callers check the range first. */
void blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	attr->id_len &= ~cpu_to_be32(BLOB_ATTR_LEN_MASK);
	attr->id_len |= cpu_to_be32(len);
}

/* On first use the fields of buf must be zero, since grow, buf and buflen are read. Later calls
   reuse the memory and start an empty container, so attributes from the earlier round are
   overwritten. */
int blob_buf_init(struct blob_buf *buf, int id)
{
	if (platform_fault_hit("blob_buf_init"))
		return -ENOMEM;
	if (!buf->grow)
		buf->grow = blob_default_grow;

	/* With no head, blob_buf_grow has nothing to relocate; a head left from an earlier round is
	   not carried over. */
	buf->head = NULL;
	if (buf->buflen < (int)sizeof(struct blob_attr) &&
	    !blob_buf_grow(buf, (int)sizeof(struct blob_attr) - buf->buflen))
		return -ENOMEM;
	buf->head = (struct blob_attr *)buf->buf;
	blob_init(buf->head, id, sizeof(struct blob_attr));
	return 0;
}

/* The grow callback is kept, so blob_buf_init can start the same buffer again. */
void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

/* Appends behind the current head and lengthens that head alone; outer containers catch up in
   blob_nest_end. With an empty head of 4 bytes, payload 5 adds 12 and the head becomes 16. The
   result is valid until the buffer next grows. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr;
	size_t head_len;

	if (payload < 0 || !buf->head)
		return NULL;
	/* the enclosing container must still be able to record its length */
	head_len = blob_pad_len(buf->head) + pad4(sizeof(struct blob_attr) + (size_t)payload);
	if (head_len > BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blob_add(buf, blob_next(buf->head), id, (size_t)payload);
	if (!attr)
		return NULL;
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + blob_pad_len(attr)));
	return attr;
}

/* Copies a complete attribute, header included. len should match the length in that header,
   because the head grows by len but a walk steps by the header. ptr must lie outside buf, which
   may move before the copy. */
struct blob_attr *blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len < sizeof(struct blob_attr) || !ptr || !buf->head)
		return NULL;
	if (blob_pad_len(buf->head) + pad4(len) > BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blob_add(buf, blob_next(buf->head), 0, len - sizeof(struct blob_attr));
	if (!attr)
		return NULL;
	memcpy(attr, ptr, len);
	blob_set_raw_len(buf->head, (unsigned int)(blob_pad_len(buf->head) + pad4(len)));
	return attr;
}

/* A NULL ptr leaves the payload zeroed, so the caller can fill it in later. */
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len > BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blob_new(buf, id, (int)len);
	if (!attr)
		return NULL;
	if (ptr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	unsigned long offset;
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;
	/* The cookie names the parent, not the new child, so that closing can return to it. Nested
	   containers must be closed in reverse order of opening. */
	offset = attr_to_offset(buf, buf->head);
	attr = blob_new(buf, id, 0);
	if (!attr)
		return NULL;
	buf->head = attr;
	return (void *)offset;
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	struct blob_attr *attr;

	/* a failed open returned NULL: nothing was opened */
	if (!cookie)
		return;
	attr = offset_to_attr(buf, (unsigned long)cookie);
	/* The child's header was counted when it was opened, so just its payload is added. A parent of
	   4 becomes 8 at open; after 8 bytes of content it becomes 16 here. */
	blob_set_raw_len(attr, (unsigned int)(blob_pad_len(attr) + blob_len(buf->head)));
	buf->head = attr;
}

/* Smallest payload of each BLOB_ATTR_* type; integer types need exactly it. */
static const unsigned int blob_type_minlen[BLOB_ATTR_LAST] = {
    [BLOB_ATTR_STRING] = 1, [BLOB_ATTR_INT8] = 1,  [BLOB_ATTR_INT16] = 2,
    [BLOB_ATTR_INT32] = 4,  [BLOB_ATTR_INT64] = 8, [BLOB_ATTR_DOUBLE] = 8,
};

/* Types without an entry in blob_type_minlen have minimum 0 and accept any length. The minimum of
   1 for strings also makes reading data[len - 1] valid. */
bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;
	if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) {
		if (len != blob_type_minlen[type])
			return false;
	} else if (len < blob_type_minlen[type]) {
		return false;
	}
	if (type == BLOB_ATTR_STRING && data[len - 1] != 0)
		return false;
	return true;
}

/* 1 when attr filled a slot that was empty, else 0. */
static int blob_parse_one(struct blob_attr *attr, struct blob_attr **data,
                          const struct blob_attr_info *info, int max)
{
	int id = (int)blob_id(attr);
	size_t len;
	int found = 0;

	/* a raw length below the header's own takes 4 padded bytes of the
	 * walk but has no payload: its blob_len would wrap */
	if (blob_raw_len(attr) < sizeof(struct blob_attr))
		return 0;
	len = blob_len(attr);
	/* Ids outside the table are skipped, not treated as errors, so unknown attributes do not stop
	   the parse. */
	if (id >= max)
		return 0;
	/* info needs max entries, indexed by id. A minlen or maxlen of 0 sets no limit, and validate
	   runs last, after the type and length checks. */
	if (info) {
		const struct blob_attr_info *rule = &info[id];

		if (rule->type < BLOB_ATTR_LAST &&
		    !blob_check_type(blob_data(attr), (unsigned int)len, (int)rule->type))
			return 0;
		if (rule->minlen && len < rule->minlen)
			return 0;
		if (rule->maxlen && len > rule->maxlen)
			return 0;
		if (rule->validate && !rule->validate(rule, attr))
			return 0;
	}
	if (!data[id])
		found = 1;
	/* A later attribute with the same id replaces the earlier one but is not counted again. */
	data[id] = attr;
	return found;
}

int blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
                         const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	size_t rem;
	int found = 0;

	/* Cleared before any check, so a return of 0 for a bad attribute still leaves NULL in each
	   slot. */
	if (max > 0)
		memset(data, 0, sizeof(struct blob_attr *) * (size_t)max);
	/* attr_len must cover a header before the attribute's own length field can be read. */
	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;
	if (blob_raw_len(attr) < sizeof(struct blob_attr) || blob_raw_len(attr) > attr_len)
		return 0;
	rem = blob_len(attr);
	__blob_for_each_attr(pos, blob_data(attr), rem)
	{
		found += blob_parse_one(pos, data, info, max);
	}
	return found;
}

/* Takes the attribute's own length as the bound, so the caller must know that this many bytes are
   present. A NULL attr returns 0 without touching data. */
int blob_parse(struct blob_attr *attr, struct blob_attr **data, const struct blob_attr_info *info,
               int max)
{
	if (!attr)
		return 0;
	return blob_parse_untrusted(attr, blob_raw_len(attr), data, info, max);
}

/* Copies the padding as well, so the source must be readable up to its padded length. The caller
   releases the copy with free. */
struct blob_attr *blob_memdup(struct blob_attr *attr)
{
	size_t size = blob_pad_len(attr);
	struct blob_attr *ret = malloc(size);

	if (!ret)
		return NULL;
	memcpy(ret, attr, size);
	return ret;
}

/* Compares header, payload and padding as bytes, so ids and raw lengths must match too. Two NULLs
   are equal. */
bool blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;
	if (!a1 || !a2)
		return false;
	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;
	return !memcmp(a1, a2, blob_pad_len(a1));
}
