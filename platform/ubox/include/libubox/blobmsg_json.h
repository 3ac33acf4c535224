/* Conversion between JSON text (json-c) and blobmsg attributes, as used by
 * the bus command-line tool. Stateless; returned strings are malloc'ed and
 * owned by the caller. */
#ifndef __BLOBMSG_JSON_H
#define __BLOBMSG_JSON_H

#include <json-c/json.h>
#include <stdbool.h>

#include "blobmsg.h"

/* Adds the members of a JSON object; false when obj is not an object or the
 * buffer cannot grow. */
bool blobmsg_add_object(struct blob_buf *b, json_object *obj);
/* Adds one JSON value under name (objects to TABLE, arrays to ARRAY, strings,
 * booleans to INT8, integers to INT32 when they fit else INT64, other numbers
 * to DOUBLE, null to UNSPEC). false on failure. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj);
/* Parses str, which must hold one JSON object, and adds its members. */
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

/* Returns the text to print for attr verbatim, or NULL for the default. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/* JSON text of attr: with list, attr is a container printed as an object
 * (or array, for an extended ARRAY); without, attr itself is printed as
 * "name":value. indent < 0: compact; >= 0: one item a line, tabs, starting
 * at that depth. NULL on failure. */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *priv, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

/* JSON text of the value of attr alone, without its name. */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
                                        void *priv, int indent);

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#endif
