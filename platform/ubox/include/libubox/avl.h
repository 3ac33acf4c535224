/* Balanced binary search tree whose nodes are embedded in the user's
 * records and additionally chained in key order through node.list, so that
 * in-order walks are plain list walks. No allocation, no locking. */
#ifndef _AVL_H
#define _AVL_H

#include <stdbool.h>
#include <stddef.h>

#include "list.h"

/* Node of a tree; embed it in the record. key points into the record and is
 * set by the caller before avl_insert. */
struct avl_node {
	struct list_head list;
	struct avl_node *parent;
	struct avl_node *left;
	struct avl_node *right;
	/* The tree keeps this pointer, so the key must neither move nor change its order while the
	   node is inserted. */
	const void *key;
	signed char balance;
	/* true for the first node of a run of equal keys */
	bool leader;
};

/* Returns <0, 0 or >0 as k1 orders before, equal to or after k2. */
typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_tree {
	/* every node in key order */
	struct list_head list_head;
	struct avl_node *root;
	/* Has to agree with the list and root: avl_is_empty and the end of avl_remove_all_elements
	   rely on it alone. */
	unsigned int count;
	bool allow_dups;
	avl_tree_comp comp;
	void *cmp_ptr;
};

enum avl_find_mode { AVL_FIND_EQUAL, AVL_FIND_LESSEQUAL, AVL_FIND_GREATEREQUAL };

/* _name must be the variable being initialised, because an empty list head points to itself. For
   the same reason a tree can't be copied by assignment: the copy's head would still point into the
   original. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)                                         \
	{                                                                                          \
		.list_head = LIST_HEAD_INIT(_name.list_head), .root = NULL, .count = 0,            \
		.allow_dups = _allow_dups, .comp = _comp, .cmp_ptr = _cmp_ptr                      \
	}

#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr)                                              \
	struct avl_tree _name = AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *, avl_tree_comp, bool, void *);
/* The first node whose key equals key, or NULL. */
struct avl_node *avl_find(const struct avl_tree *, const void *);
/* Nearest match from above: among keys 10, 20 and 30, a search for 25 gives the node of 30, and
   one for 31 gives NULL. */
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
/* 0, or -1 when the key is present and the tree does not allow duplicates. */
int avl_insert(struct avl_tree *, struct avl_node *);
/* The node must be in this tree. The record around it is not freed and stays with the caller. */
void avl_delete(struct avl_tree *, struct avl_node *);

static inline bool avl_is_first(struct avl_tree *tree, struct avl_node *node)
{
	return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(struct avl_tree *tree, struct avl_node *node)
{
	return tree->list_head.prev == &node->list;
}

static inline bool avl_is_empty(struct avl_tree *tree)
{
	return tree->count == 0;
}

static inline void *__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset,
                                       enum avl_find_mode mode)
{
	struct avl_node *node;

	switch (mode) {
	case AVL_FIND_EQUAL:
		node = avl_find(tree, key);
		break;
	case AVL_FIND_LESSEQUAL:
		node = avl_find_lessequal(tree, key);
		break;
	case AVL_FIND_GREATEREQUAL:
		node = avl_find_greaterequal(tree, key);
		break;
	default:
		node = NULL;
		break;
	}
	/* NULL is passed on before the subtraction; otherwise a failed search would turn into a
	   non-NULL address whenever the node is not the record's first member. */
	return node == NULL ? NULL : (((char *)node) - offset);
}

/* `element` serves just for its type and is not evaluated, so it may be an uninitialised pointer,
   often the one that receives the result. */
#define avl_find_element(tree, key, element, node_element)                                         \
	((__typeof__(*(element)) *)__avl_find_element(                                             \
	    tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_EQUAL))

#define avl_find_le_element(tree, key, element, node_element)                                      \
	((__typeof__(*(element)) *)__avl_find_element(                                             \
	    tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_LESSEQUAL))

#define avl_find_ge_element(tree, key, element, node_element)                                      \
	((__typeof__(*(element)) *)__avl_find_element(                                             \
	    tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_GREATEREQUAL))

/* Check for an empty tree first: there the head points to itself, and the result is an address
   computed from the tree, not a record and not NULL. */
#define avl_first_element(tree, element, node_member)                                              \
	container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)

#define avl_last_element(tree, element, node_member)                                               \
	container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

/* After the last record this yields an address computed from the list head, not NULL, so test with
   avl_is_last before using it. */
#define avl_next_element(element, node_member)                                                     \
	container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)

#define avl_prev_element(element, node_member)                                                     \
	container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/* Both ends are included. The loop stops at the element whose predecessor is `last`: for A, B, C
   with last = B, it visits A and B and stops at C. In an empty tree the head is its own
   predecessor, so the body does not run. `first` must not come after `last`, and the body must not
   free the current element, whose link is read next. */
#define avl_for_element_range(first, last, element, node_member)                                   \
	for (element = (first); element->node_member.list.prev != &(last)->node_member.list;       \
	     element = avl_next_element(element, node_member))

#define avl_for_element_range_reverse(first, last, element, node_member)                           \
	for (element = (last); element->node_member.list.next != &(first)->node_member.list;       \
	     element = avl_prev_element(element, node_member))

#define avl_for_each_element(tree, element, node_member)                                           \
	avl_for_element_range(avl_first_element(tree, element, node_member),                       \
	                      avl_last_element(tree, element, node_member), element, node_member)

#define avl_for_each_element_reverse(tree, element, node_member)                                   \
	avl_for_element_range_reverse(avl_first_element(tree, element, node_member),               \
	                              avl_last_element(tree, element, node_member), element,       \
	                              node_member)

/* The successor is fetched before the body runs, so the body may delete and free `element`, but
   not `ptr`. The end test still looks for `last_element` as a predecessor, so a fixed last record
   must stay in the tree; avl_for_each_element_safe reads the last one afresh on each pass. */
#define avl_for_element_range_safe(first_element, last_element, element, node_member, ptr)         \
	for (element = (first_element), ptr = avl_next_element(first_element, node_member);        \
	     element->node_member.list.prev != &(last_element)->node_member.list;                  \
	     element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_each_element_safe(tree, element, node_member, ptr)                                 \
	avl_for_element_range_safe(avl_first_element(tree, element, node_member),                  \
	                           avl_last_element(tree, element, node_member), element,          \
	                           node_member, ptr)

/* The tree is emptied up front, after the first two pointers are taken, and the old chain is then
   walked while count falls to 0. With A and B: A runs at count 2, B at count 1, then the loop ends
   on the list head. The body may free `element` but must not call avl_delete, as the node is
   already detached. Leaving early would keep count above 0 with no nodes in the tree. */
#define avl_remove_all_elements(tree, element, node_member, ptr)                                   \
	for (element = avl_first_element(tree, element, node_member),                              \
	    ptr = avl_next_element(element, node_member), INIT_LIST_HEAD(&(tree)->list_head),      \
	    (tree)->root = NULL;                                                                   \
	     (tree)->count > 0;                                                                    \
	     element = ptr, ptr = avl_next_element(ptr, node_member), (tree)->count--)

#endif
