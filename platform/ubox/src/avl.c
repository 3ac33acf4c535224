/* AVL tree with parent pointers; balance = height(right) - height(left).
 * Equal keys are placed after the existing ones, so in-order (and list)
 * order keeps insertion order among duplicates. */
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>

#include <string.h>

/* The nodes are linked into both the tree and list_head, so insertion and deletion keep the two in
   step. comp gets the searched key, the stored key and ptr; its sign must stay consistent while
   nodes are linked. */
void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
	INIT_LIST_HEAD(&tree->list_head);
	tree->root = NULL;
	tree->count = 0;
	tree->comp = comp;
	tree->allow_dups = allow_dups;
	tree->cmp_ptr = ptr;
}

static int avl_cmp(const struct avl_tree *tree, const void *key, const struct avl_node *node)
{
	return tree->comp(key, node->key, tree->cmp_ptr);
}

/* Going left on equality too moves towards the start of a run of equal keys. With 10, 20, 20, 30,
   a search for 15 or 20 gives the first 20, and 31 gives NULL. */
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
	struct avl_node *node = tree->root;
	struct avl_node *best = NULL;

	while (node) {
		if (avl_cmp(tree, key, node) <= 0) {
			best = node;
			node = node->left;
		} else {
			node = node->right;
		}
	}
	return best;
}

struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
	struct avl_node *node = avl_find_greaterequal(tree, key);

	/* The candidate may hold a larger key, so a second comparison tells a hit from a near miss. */
	if (node && avl_cmp(tree, key, node) == 0)
		return node;
	return NULL;
}

/* Mirror of avl_find_greaterequal: with 10, 20, 20, 30, a search for 25 gives the second 20, and 5
   gives NULL. */
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
	struct avl_node *node = tree->root;
	struct avl_node *best = NULL;

	while (node) {
		if (avl_cmp(tree, key, node) >= 0) {
			best = node;
			node = node->right;
		} else {
			node = node->left;
		}
	}
	/* the last node of a run of equal keys */
	return best;
}

/* Changes just the downward link. Callers set the parent pointer themselves, because new_node may
   be NULL on deletion. */
static void avl_replace_child(struct avl_tree *tree, struct avl_node *parent, struct avl_node *old,
                              struct avl_node *new_node)
{
	if (!parent)
		tree->root = new_node;
	else if (parent->left == old)
		parent->left = new_node;
	else
		parent->right = new_node;
}

/* Requires a right child. Its left subtree holds keys between x and y, so it moves under x and the
   order is kept. Balances are stale afterwards; avl_rebalance sets them. */
static void avl_rotate_left(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *y = x->right;

	x->right = y->left;
	if (y->left)
		y->left->parent = x;
	y->parent = x->parent;
	/* Must come before x->parent is overwritten, as it still needs the old parent. */
	avl_replace_child(tree, x->parent, x, y);
	y->left = x;
	x->parent = y;
}

static void avl_rotate_right(struct avl_tree *tree, struct avl_node *x)
{
	struct avl_node *y = x->left;

	x->left = y->right;
	if (y->right)
		y->right->parent = x;
	y->parent = x->parent;
	avl_replace_child(tree, x->parent, x, y);
	y->right = x;
	x->parent = y;
}

/* Restores balance at n (balance +-2); returns the new subtree root and
 * whether the subtree height dropped compared to before the imbalance. */
static struct avl_node *avl_rebalance(struct avl_tree *tree, struct avl_node *n, bool *shrunk)
{
	if (n->balance > 0) {
		struct avl_node *r = n->right;

		if (r->balance >= 0) {
			avl_rotate_left(tree, n);
			*shrunk = r->balance != 0;
			/* A level r arises after a deletion, not an insertion. The rotation then keeps the
			   height, leaving n and r leaning towards each other. */
			if (r->balance == 0) {
				n->balance = 1;
				r->balance = -1;
			} else {
				n->balance = 0;
				r->balance = 0;
			}
			return r;
		} else {
			struct avl_node *c = r->left;

			avl_rotate_right(tree, r);
			avl_rotate_left(tree, n);
			/* c's left subtree went to n and its right one to r. If c leaned right, n got the
			   shorter part and ends at -1 while r is level. */
			n->balance = c->balance > 0 ? -1 : 0;
			r->balance = c->balance < 0 ? 1 : 0;
			c->balance = 0;
			*shrunk = true;
			return c;
		}
	} else {
		struct avl_node *l = n->left;

		if (l->balance <= 0) {
			avl_rotate_right(tree, n);
			*shrunk = l->balance != 0;
			if (l->balance == 0) {
				n->balance = -1;
				l->balance = 1;
			} else {
				n->balance = 0;
				l->balance = 0;
			}
			return l;
		} else {
			struct avl_node *c = l->right;

			avl_rotate_left(tree, l);
			avl_rotate_right(tree, n);
			n->balance = c->balance < 0 ? 1 : 0;
			l->balance = c->balance > 0 ? -1 : 0;
			c->balance = 0;
			*shrunk = true;
			return c;
		}
	}
}

int avl_insert(struct avl_tree *tree, struct avl_node *new_node)
{
	struct avl_node *parent = NULL;
	struct avl_node *node = tree->root;
	bool left = false;
	bool dup = false;

	while (node) {
		int diff = avl_cmp(tree, new_node->key, node);

		if (diff == 0) {
			/* Rejected before anything is written, so tree and new_node are unchanged. */
			if (!tree->allow_dups)
				return -1;
			dup = true;
		}
		parent = node;
		left = diff < 0;
		node = left ? node->left : node->right;
	}

	new_node->parent = parent;
	new_node->left = NULL;
	new_node->right = NULL;
	new_node->balance = 0;
	/* The leader is the first node of a run of equal keys. An existing equal node is met on the
	   way down, because the new node's in-order neighbours are its ancestors. */
	new_node->leader = !dup;
	tree->count++;

	if (!parent) {
		tree->root = new_node;
		list_add(&new_node->list, &tree->list_head);
		return 0;
	}
	if (left) {
		parent->left = new_node;
		/* A new left child comes directly before its parent in order, a right child directly after
		   it, so the list needs no search. */
		list_add_tail(&new_node->list, &parent->list);
	} else {
		parent->right = new_node;
		list_add(&new_node->list, &parent->list);
	}

	for (node = new_node; node->parent; node = node->parent) {
		struct avl_node *p = node->parent;
		bool shrunk;

		p->balance += (p->left == node) ? -1 : 1;
		/* Zero means the shorter side was filled and the height is unchanged. At 1 or -1 the
		   subtree grew, so the climb goes on; at 2 or -2 one rebalance restores the old height and
		   ends it. */
		if (p->balance == 0)
			break;
		if (p->balance == 2 || p->balance == -2) {
			avl_rebalance(tree, p, &shrunk);
			break;
		}
	}
	return 0;
}

/* The subtree below parent on the given side lost one level of height. */
static void avl_retrace_delete(struct avl_tree *tree, struct avl_node *parent, bool left)
{
	while (parent) {
		struct avl_node *top = parent;
		bool shrunk = true;

		parent->balance += left ? 1 : -1;
		/* The reverse of insertion: 1 or -1 means the node was level and keeps its height, while 0
		   means its taller side shrank and the ancestors must be told. */
		if (parent->balance == 1 || parent->balance == -1)
			return;
		if (parent->balance == 2 || parent->balance == -2)
			top = avl_rebalance(tree, parent, &shrunk);
		if (!shrunk)
			return;
		parent = top->parent;
		if (parent)
			left = parent->left == top;
	}
}

void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
	struct avl_node *parent = node->parent;
	struct avl_node *start;
	bool left;

	/* A following node that is no leader has the same key, so it takes over the role. This reads
	   node's list link and so precedes list_del. */
	if (node->leader && !avl_is_last(tree, node)) {
		struct avl_node *next = list_entry(node->list.next, struct avl_node, list);

		if (!next->leader)
			next->leader = true;
	}
	list_del(&node->list);
	tree->count--;

	if (!node->left || !node->right) {
		struct avl_node *child = node->left ? node->left : node->right;

		if (child)
			child->parent = parent;
		/* Noted before the link is replaced; afterwards node's side can no longer be found. */
		left = parent && parent->left == node;
		avl_replace_child(tree, parent, node, child);
		avl_retrace_delete(tree, parent, left);
		return;
	}

	/* two children: the in-order successor s takes node's place */
	struct avl_node *s = node->right;

	while (s->left)
		s = s->left;
	/* start is the lowest node whose subtree lost a level. When s is node's direct child, that is
	   s itself in its new place, on the right. */
	if (s == node->right) {
		start = s;
		left = false;
	} else {
		start = s->parent;
		left = true;
		start->left = s->right;
		if (s->right)
			s->right->parent = start;
		s->right = node->right;
		s->right->parent = s;
	}
	s->left = node->left;
	s->left->parent = s;
	s->parent = parent;
	/* s takes node's balance as it was before the loss; avl_retrace_delete then corrects it, so
	   this must be set first. */
	s->balance = node->balance;
	avl_replace_child(tree, parent, node, s);
	avl_retrace_delete(tree, start, left);
}

int avl_strcmp(const void *k1, const void *k2, void *ptr)
{
	(void)ptr;
	return strcmp(k1, k2);
}
