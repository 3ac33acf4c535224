/* JSON (json-c) to blobmsg and blobmsg to JSON text, in the forms the bus
 * command-line tool reads and prints. */
#include <libubox/blobmsg_json.h>

#include <inttypes.h>
#include <stdio.h>

/* Adds the members to the container now open in b. It stops at the first failure, and members
   added before that stay in the buffer. */
bool blobmsg_add_object(struct blob_buf *b, json_object *obj)
{
	if (!obj || json_object_get_type(obj) != json_type_object)
		return false;
	json_object_object_foreach(obj, key, val)
	{
		if (!blobmsg_add_json_element(b, key, val))
			return false;
	}
	return true;
}

static bool blobmsg_add_array(struct blob_buf *b, json_object *obj)
{
	size_t len = json_object_array_length(obj);
	size_t i;

	for (i = 0; i < len; i++) {
		/* Elements have no name. json-c represents a JSON null as a NULL object, which
		   blobmsg_add_json_element takes as json_type_null. */
		if (!blobmsg_add_json_element(b, NULL, json_object_array_get_idx(obj, i)))
			return false;
	}
	return true;
}

/* Calls itself through blobmsg_add_object and blobmsg_add_array, one level per nested container.
   The blobmsg_add_ helpers return 0 on success, hence the negations. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj)
{
	bool ret = true;
	void *c;

	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(b, name);
		if (!c)
			return false;
		ret = blobmsg_add_object(b, obj);
		/* Closed even when a member failed, so that b's head goes back to the parent. */
		blobmsg_close_table(b, c);
		break;
	case json_type_array:
		c = blobmsg_open_array(b, name);
		if (!c)
			return false;
		ret = blobmsg_add_array(b, obj);
		blobmsg_close_array(b, c);
		break;
	case json_type_string:
		ret = !blobmsg_add_string(b, name, json_object_get_string(obj));
		break;
	case json_type_boolean:
		/* Booleans travel as 8-bit integers, which is why the printer writes that type as true or
		   false. */
		ret = !blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0);
		break;
	case json_type_int: {
		int64_t i64 = json_object_get_int64(obj);

		/* The value decides the width: 2147483647 is sent as 32 bits, 2147483648 as 64. A receiver
		   that must take both can use BLOBMSG_CAST_INT64 in its policy. */
		if (i64 >= INT32_MIN && i64 <= INT32_MAX)
			ret = !blobmsg_add_u32(b, name, (uint32_t)(int32_t)i64);
		else
			ret = !blobmsg_add_u64(b, name, (uint64_t)i64);
		break;
	}
	case json_type_double:
		ret = !blobmsg_add_double(b, name, json_object_get_double(obj));
		break;
	case json_type_null:
		/* Null becomes an attribute of type UNSPEC with an empty value, which prints as null
		   again. */
		ret = !blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0);
		break;
	default:
		return false;
	}
	return ret;
}

/* Takes over the caller's reference and drops it on success and failure alike. NULL, which json-c
   returns when reading fails, gives false, as does a top-level value that is not an object. */
static bool blobmsg_add_json_object_owned(struct blob_buf *b, json_object *obj)
{
	bool ret = false;

	if (!obj)
		return false;
	if (json_object_get_type(obj) == json_type_object)
		ret = blobmsg_add_object(b, obj);
	json_object_put(obj);
	return ret;
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	return blobmsg_add_json_object_owned(b, json_tokener_parse(str));
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
	return blobmsg_add_json_object_owned(b, json_object_from_file(file));
}

/* Growing output text; on allocation failure `failed` is set and the text
 * is dropped at the end. */
struct strbuf {
	char *buf;
	/* Length of the text without its NUL; once buf is allocated, len + 1 is at most size. */
	size_t len;
	size_t size;
	/* Stays set once set, and later writes do nothing, so callers test for failure just once, in
	   sb_finish. */
	bool failed;
	bool indent;
	int indent_level;
	/* May replace the text of a value; a NULL result selects the built-in form. */
	blobmsg_json_format_t custom_format;
	void *priv;
};

static void sb_put(struct strbuf *s, const char *str, size_t len)
{
	if (s->failed)
		return;
	if (s->len + len + 1 > s->size) {
		size_t size = s->size ? s->size : 256;
		char *mem;

		/* Doubling keeps repeated appends cheap: 250 bytes of text plus 10 more need 261 with the
		   NUL, so 256 becomes 512. */
		while (s->len + len + 1 > size)
			size *= 2;
		mem = realloc(s->buf, size);
		if (!mem) {
			/* The old block is still owned by s->buf here and is freed in sb_finish. */
			s->failed = true;
			return;
		}
		s->buf = mem;
		s->size = size;
	}
	memcpy(s->buf + s->len, str, len);
	s->len += len;
	s->buf[s->len] = 0;
}

static void sb_puts(struct strbuf *s, const char *str)
{
	sb_put(s, str, strlen(str));
}

/* A newline and one tab per level, when printing with indent. */
static void sb_separator(struct strbuf *s)
{
	int i;

	if (!s->indent)
		return;
	sb_put(s, "\n", 1);
	for (i = 0; i < s->indent_level; i++)
		sb_put(s, "\t", 1);
}

static void sb_json_string(struct strbuf *s, const char *str)
{
	/* Unsigned, so that bytes from 0x80 up do not compare below the space character; UTF-8 text
	   passes through unchanged. */
	const unsigned char *p;

	sb_put(s, "\"", 1);
	for (p = (const unsigned char *)str; *p; p++) {
		char esc[8];
		const char *out = NULL;

		switch (*p) {
		case '"':
			out = "\\\"";
			break;
		case '\\':
			out = "\\\\";
			break;
		case '\b':
			out = "\\b";
			break;
		case '\n':
			out = "\\n";
			break;
		case '\t':
			out = "\\t";
			break;
		case '\r':
			out = "\\r";
			break;
		default:
			if (*p < ' ') {
				snprintf(esc, sizeof(esc), "\\u%04x", *p);
				out = esc;
			}
			break;
		}
		if (out)
			sb_puts(s, out);
		else
			sb_put(s, (const char *)p, 1);
	}
	sb_put(s, "\"", 1);
}

/* Declared ahead because sb_json_list and sb_json_element call each other, as deep as the message
   is nested. */
static void sb_json_element(struct strbuf *s, struct blob_attr *attr, bool without_name, bool head);

static void sb_json_list(struct strbuf *s, struct blob_attr *data, size_t len, bool array)
{
	struct blob_attr *pos;
	size_t rem = len;
	bool first = true;

	sb_puts(s, array ? "[" : "{");
	/* Raised for the elements and lowered before the closing bracket, which thus lines up with the
	   line that opened the list. */
	s->indent_level++;
	sb_separator(s);
	__blob_for_each_attr(pos, data, rem)
	{
		/* left out with its separator: OpenWrt's printer keeps the comma
		 * of a malformed element and so writes "{,"a":1}" */
		if (!blobmsg_check_attr(pos, false))
			continue;
		if (!first) {
			sb_put(s, ",", 1);
			sb_separator(s);
		}
		sb_json_element(s, pos, array, false);
		/* Cleared after an element is written, so skipped ones at the start do not cause a leading
		   comma. */
		first = false;
	}
	s->indent_level--;
	sb_separator(s);
	sb_puts(s, array ? "]" : "}");
}

static void sb_json_element(struct strbuf *s, struct blob_attr *attr, bool without_name, bool head)
{
	/* %lf of the largest double: 309 digits, sign, point, six decimals */
	char num[320];
	void *data;
	size_t len;

	/* what cannot be read safely is left out */
	if (!blobmsg_check_attr(attr, false))
		return;
	/* Array elements lose their name even if they carry one. Elsewhere an empty name is left out
	   together with its colon. */
	if (!without_name && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
		sb_json_string(s, blobmsg_name(attr));
		sb_puts(s, s->indent ? ": " : ":");
	}
	/* The callback is passed over for the outermost element when head is set. Its text goes in as
	   it stands, without quoting or escaping, and replaces a whole nested container if returned
	   for one. */
	if (!head && s->custom_format) {
		const char *str = s->custom_format(s->priv, attr);

		if (str) {
			sb_puts(s, str);
			return;
		}
	}

	data = blobmsg_data(attr);
	len = blobmsg_data_len(attr);
	/* An attribute without the extended flag, such as the head made by blob_buf_init, is printed
	   as a table whatever its id. */
	switch (blob_is_extended(attr) ? blobmsg_type(attr) : BLOBMSG_TYPE_TABLE) {
	case BLOBMSG_TYPE_UNSPEC:
		sb_puts(s, "null");
		break;
	case BLOBMSG_TYPE_INT8:
		sb_puts(s, blobmsg_get_u8(attr) ? "true" : "false");
		break;
	case BLOBMSG_TYPE_INT16:
		/* The signed cast restores negative numbers: 0xffff prints as -1. */
		snprintf(num, sizeof(num), "%d", (int)(int16_t)blobmsg_get_u16(attr));
		sb_puts(s, num);
		break;
	case BLOBMSG_TYPE_INT32:
		snprintf(num, sizeof(num), "%d", (int)(int32_t)blobmsg_get_u32(attr));
		sb_puts(s, num);
		break;
	case BLOBMSG_TYPE_INT64:
		snprintf(num, sizeof(num), "%" PRId64, (int64_t)blobmsg_get_u64(attr));
		sb_puts(s, num);
		break;
	case BLOBMSG_TYPE_DOUBLE:
		snprintf(num, sizeof(num), "%lf", blobmsg_get_double(attr));
		sb_puts(s, num);
		break;
	case BLOBMSG_TYPE_STRING:
		sb_json_string(s, (const char *)data);
		break;
	case BLOBMSG_TYPE_ARRAY:
		sb_json_list(s, (struct blob_attr *)data, len, true);
		break;
	case BLOBMSG_TYPE_TABLE:
		sb_json_list(s, (struct blob_attr *)data, len, false);
		break;
	}
}

/* An empty buffer; a negative indent writes everything on one line. */
static struct strbuf sb_start(blobmsg_json_format_t cb, void *priv, int indent)
{
	struct strbuf s = {
	    .indent = indent >= 0,
	    .indent_level = indent >= 0 ? indent : 0,
	    .custom_format = cb,
	    .priv = priv,
	};

	return s;
}

/* Hands the text to the caller, who frees it. NULL means that an allocation failed or nothing was
   written, for instance because the element did not pass its check. */
static char *sb_finish(struct strbuf *s)
{
	if (s->failed || !s->buf) {
		free(s->buf);
		return NULL;
	}
	return s->buf;
}

/* With list set, the contents of attr are printed in brackets and its own name is left out; its
   length must already be verified, since just the elements are checked. Without list, a named attr
   gives "name":value with no surrounding braces. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent)
{
	struct strbuf s = sb_start(cb, priv, indent);

	if (!attr)
		return NULL;
	if (list) {
		bool array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;

		sb_json_list(&s, (struct blob_attr *)blobmsg_data(attr), blobmsg_data_len(attr),
		             array);
	} else {
		sb_json_element(&s, attr, false, true);
	}
	return sb_finish(&s);
}

/* Prints the value without its name. Unlike the function above, it offers attr itself to the
   callback, which can thus supply the whole text. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent)
{
	struct strbuf s = sb_start(cb, priv, indent);

	if (!attr)
		return NULL;
	sb_json_element(&s, attr, true, false);
	return sb_finish(&s);
}
