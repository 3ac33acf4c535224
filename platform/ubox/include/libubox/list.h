/* Intrusive doubly linked lists: a struct list_head inside each element,
 * a list_head as the anchor. No allocation, no locking. */
#ifndef _LINUX_LIST_H_
#define _LINUX_LIST_H_

#include <stdbool.h>
#include <stddef.h>

/* Expands to nothing, so the argument is never evaluated. */
#define prefetch(x)

#ifndef container_of
/* Steps back from a member to its enclosing struct: with the member at offset 16, a ptr of 0x1010
   gives 0x1000. The typed temporary evaluates ptr once and lets the compiler flag a pointer of the
   wrong type. ptr must not be NULL. */
#define container_of(ptr, type, member)                                                            \
	({                                                                                         \
		const __typeof__(((type *)NULL)->member) *__mptr = (ptr);                          \
		(type *)((char *)__mptr - offsetof(type, member));                                 \
	})
#endif

#ifndef container_of_safe
/* As container_of, but a NULL ptr yields NULL. */
#define container_of_safe(ptr, type, member)                                                       \
	({                                                                                         \
		const __typeof__(((type *)NULL)->member) *__mptr = (ptr);                          \
		__mptr ? (type *)((char *)__mptr - offsetof(type, member)) : NULL;                 \
	})
#endif

/* Lists are circular and the anchor is itself a node, so linked nodes have no NULL ends and
   insertion or removal needs no special case at either end. */
struct list_head {
	struct list_head *next;
	struct list_head *prev;
};

#define LIST_HEAD_INIT(name)                                                                       \
	{                                                                                          \
		&(name), &(name)                                                                   \
	}
#undef LIST_HEAD
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list->prev = list;
}

/* The anchor must be initialised first: a zeroed one has next == NULL and reads as non-empty. */
static inline bool list_empty(const struct list_head *head)
{
	return (head->next == head);
}

static inline bool list_is_first(const struct list_head *list, const struct list_head *head)
{
	return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
	return list->next == head;
}

/* Joins the neighbours but leaves the entry's own pointers stale; callers must reset or relink it. */
static inline void _list_del(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
}

/* The NULL pointers mean a second list_del on the entry would dereference NULL; use list_del_init
   where that may happen. */
static inline void list_del(struct list_head *entry)
{
	_list_del(entry);
	entry->next = entry->prev = NULL;
}

/* prev and next must be adjacent; for an empty list both are the anchor. */
static inline void _list_add(struct list_head *_new, struct list_head *prev, struct list_head *next)
{
	next->prev = _new;
	_new->next = next;
	_new->prev = prev;
	prev->next = _new;
}

/* Leaves the entry self-linked, so list_empty(entry) is true and deleting it again is harmless. */
static inline void list_del_init(struct list_head *entry)
{
	_list_del(entry);
	INIT_LIST_HEAD(entry);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
/* On an empty list this yields a pointer computed from the anchor, not a real element and not
   NULL; check list_empty first. */
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_entry_is_h(p, h, field) (&p->field == (h))

#define list_for_each(p, head) for (p = (head)->next; p != (head); p = p->next)

/* n is fetched before the body runs, so the body may unlink or free p, but must not remove n. */
#define list_for_each_safe(p, n, head)                                                             \
	for (p = (head)->next, n = p->next; p != (head); p = n, n = p->next)

/* When the loop runs to its end, p is not NULL but refers to the anchor; list_entry_is_h detects
   this. */
#define list_for_each_entry(p, h, field)                                                           \
	for (p = list_first_entry(h, __typeof__(*p), field); &p->field != (h);                     \
	     p = list_entry(p->field.next, __typeof__(*p), field))

/* Starts at the element after p, so p must already point to a valid element. */
#define list_for_each_entry_continue(p, h, field)                                                  \
	for (p = list_next_entry(p, field); &p->field != (h); p = list_next_entry(p, field))

#define list_for_each_entry_safe(p, n, h, field)                                                   \
	for (p = list_first_entry(h, __typeof__(*p), field),                                       \
	    n = list_entry(p->field.next, __typeof__(*p), field);                                  \
	     &p->field != (h); p = n, n = list_entry(n->field.next, __typeof__(*n), field))

#define list_for_each_entry_reverse(p, h, field)                                                   \
	for (p = list_last_entry(h, __typeof__(*p), field); &p->field != (h);                      \
	     p = list_entry(p->field.prev, __typeof__(*p), field))

#define list_for_each_prev(p, h) for (p = (h)->prev; p != (h); p = p->prev)
#define list_for_each_prev_safe(p, n, h)                                                           \
	for (p = (h)->prev, n = p->prev; p != (h); p = n, n = p->prev)

/* Inserts at the front: adding 1, 2, 3 gives 3, 2, 1. */
static inline void list_add(struct list_head *_new, struct list_head *head)
{
	_list_add(_new, head, head->next);
}

/* Inserts before the anchor, which is the end: adding 1, 2, 3 keeps that order. */
static inline void list_add_tail(struct list_head *_new, struct list_head *head)
{
	_list_add(_new, head->prev, head);
}

/* The entry must currently be linked (or self-linked), since its neighbours are written first. */
static inline void list_move(struct list_head *list, struct list_head *head)
{
	_list_del(list);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head)
{
	_list_del(entry);
	list_add_tail(entry, head);
}

/* The early return matters: with an empty list, first and last would be the source anchor itself,
   which would then be linked in. */
static inline void _list_splice(const struct list_head *list, struct list_head *prev,
                                struct list_head *next)
{
	struct list_head *first;
	struct list_head *last;

	if (list_empty(list))
		return;

	first = list->next;
	last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

/* Splicing A, B into a list holding X gives A, B, X. The source anchor still points at the moved
   elements, so reinitialise it before reuse. */
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
	_list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head, head->next);
	INIT_LIST_HEAD(list);
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
	_list_splice(list, head->prev, head);
	INIT_LIST_HEAD(list);
}

#endif
