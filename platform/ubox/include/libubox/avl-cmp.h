/* Ready-made comparators for struct avl_tree. */
#ifndef __AVL_CMP_H
#define __AVL_CMP_H

/* Keys are NUL-terminated strings, ordered as strcmp orders them. */
int avl_strcmp(const void *k1, const void *k2, void *ptr);

#endif
