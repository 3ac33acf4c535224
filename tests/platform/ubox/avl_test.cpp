// The AVL tree as libubus and the bus daemon use it: ordered walks, finds,
// duplicates, deletes, with the tree's invariants checked after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

extern "C" {
#include <libubox/avl-cmp.h>
#include <libubox/avl.h>
}

namespace
{

// The node is embedded and its key pointer refers to the key beside it, so an Item must stay at
// its address and keep its key while it is in a tree.
struct Item {
    avl_node node = {};
    int key = 0;
};

// Compares instead of subtracting, since x - y could overflow for keys far apart. The third
// argument is the tree's user pointer, unused here.
int cmp_int(const void *a, const void *b, void *)
{
    int x = *(const int *)a, y = *(const int *)b;
    return x < y ? -1 : x > y;
}

// Height of the subtree; checks parents, balance and order on the way.
int check(const avl_tree *t, const avl_node *n, const avl_node *parent)
{
    // An empty subtree has height 0, so a leaf has balance 0 and height 1.
    if (!n)
        return 0;
    EXPECT_EQ(n->parent, parent);
    if (n->left) {
        // Equality is allowed on both sides because trees with duplicates are checked too.
        EXPECT_LE(t->comp(n->left->key, n->key, nullptr), 0);
    }
    if (n->right) {
        EXPECT_GE(t->comp(n->right->key, n->key, nullptr), 0);
    }
    int l = check(t, n->left, n), r = check(t, n->right, n);
    // The stored balance is right height minus left height, so a node with only a right leaf must
    // hold 1.
    EXPECT_EQ(n->balance, r - l);
    EXPECT_LE(std::abs(r - l), 1);
    return std::max(l, r) + 1;
}

// The iteration follows the list that links the nodes in key order, not the child pointers. It
// therefore tests a different structure from check().
std::vector<int> walk(avl_tree *t)
{
    std::vector<int> out;
    Item *it;
    avl_for_each_element(t, it, node) out.push_back(it->key);
    return out;
}

TEST(Avl, RandomInsertsAndDeletesKeepTheTreeBalancedAndOrdered)
{
    // A fixed seed gives the same sequence on every run, so a reported step can be reproduced.
    std::mt19937 rng(7);
    avl_tree t;
    avl_init(&t, cmp_int, true, nullptr);
    // Sized once and never grown, because the tree and the live list hold pointers into it.
    std::vector<Item> items(400);
    std::multimap<int, Item *> model;
    std::vector<Item *> live;
    for (int step = 0; step < 2000; step++) {
        // Inserts while fewer than 50 items are live, then in about two of three steps, and
        // deletes once all 400 are in use. The tree thus grows overall while deletes stay
        // frequent.
        bool insert = live.size() < 50 || (live.size() < items.size() && rng() % 3);
        if (insert) {
            Item *it = nullptr;
            for (auto &c : items)
                if (std::find(live.begin(), live.end(), &c) == live.end()) {
                    it = &c;
                    break;
                }
            // Only 100 different keys for up to 400 items, which forces many duplicates.
            it->key = (int)(rng() % 100);
            it->node.key = &it->key;
            ASSERT_EQ(avl_insert(&t, &it->node), 0);
            model.emplace(it->key, it);
            live.push_back(it);
        } else {
            size_t i = rng() % live.size();
            Item *it = live[i];
            avl_delete(&t, &it->node);
            // Looks for the item itself; erasing by key would remove all its duplicates from the
            // model.
            for (auto m = model.begin(); m != model.end(); ++m)
                if (m->second == it) {
                    model.erase(m);
                    break;
                }
            live.erase(live.begin() + (long)i);
        }
        ASSERT_EQ(t.count, live.size());
        check(&t, t.root, nullptr);
        // check() records failures without stopping, so the loop ends here at the first step that
        // broke the tree.
        if (HasFailure())
            FAIL() << "at step " << step;
    }
    std::vector<int> keys;
    for (auto &m : model)
        keys.push_back(m.first);
    EXPECT_EQ(walk(&t), keys);
}

TEST(Avl, FindsAndDuplicates)
{
    avl_tree t;
    avl_init(&t, cmp_int, true, nullptr);
    Item items[5];
    int keys[5] = {10, 20, 20, 30, 20};
    for (int i = 0; i < 5; i++) {
        items[i].key = keys[i];
        items[i].node.key = &items[i].key;
        ASSERT_EQ(avl_insert(&t, &items[i].node), 0);
    }
    EXPECT_EQ(walk(&t), (std::vector<int>{10, 20, 20, 20, 30}));
    int k = 20;
    Item *it = avl_find_element(&t, &k, it, node);
    EXPECT_EQ(it, &items[1]) << "first inserted of equal keys";
    EXPECT_TRUE(items[1].node.leader);
    EXPECT_FALSE(items[2].node.leader);
    k = 25;
    EXPECT_EQ(avl_find_element(&t, &k, it, node), nullptr);
    // 25 lies between the keys: the next larger is 30 in items[3], and the next smaller is the
    // last inserted 20, items[4].
    EXPECT_EQ(avl_find_ge_element(&t, &k, it, node), &items[3]);
    EXPECT_EQ(avl_find_le_element(&t, &k, it, node), &items[4]) << "last of equal keys";
    k = 5;
    EXPECT_EQ(avl_find_le_element(&t, &k, it, node), nullptr);
    k = 20;
    avl_delete(&t, &items[1].node);
    EXPECT_EQ(avl_find_element(&t, &k, it, node), &items[2]);
    // Deleting the first of the equal keys hands its leader mark to the next one.
    EXPECT_TRUE(items[2].node.leader);
    EXPECT_TRUE(avl_is_first(&t, &items[0].node));
    EXPECT_TRUE(avl_is_last(&t, &items[3].node));

    avl_tree unique;
    avl_init(&unique, cmp_int, false, nullptr);
    Item a, b;
    a.key = b.key = 1;
    a.node.key = &a.key;
    b.node.key = &b.key;
    EXPECT_EQ(avl_insert(&unique, &a.node), 0);
    EXPECT_EQ(avl_insert(&unique, &b.node), -1);
    EXPECT_EQ(unique.count, 1u);

    Item *tmp;
    int n = 0;
    // The safe form fetches the successor before the body runs, so the current node may be
    // deleted. Four of the five items remain after the delete above.
    avl_for_each_element_safe(&t, it, node, tmp)
    {
        avl_delete(&t, &it->node);
        n++;
    }
    EXPECT_EQ(n, 4);
    EXPECT_TRUE(avl_is_empty(&t));
    EXPECT_EQ(t.root, nullptr);
}

TEST(Avl, StringKeys)
{
    AVL_TREE(t, avl_strcmp, false, NULL);
    struct Named {
        avl_node node = {};
    } n[3];
    const char *names[3] = {"raru_verive.scan", "alpha", "zeta"};
    for (int i = 0; i < 3; i++) {
        // The tree keeps the pointer, not a copy of the text; string literals live long enough.
        n[i].node.key = names[i];
        ASSERT_EQ(avl_insert(&t, &n[i].node), 0);
    }
    Named *it;
    std::vector<std::string> order;
    avl_for_each_element(&t, it, node) order.push_back((const char *)it->node.key);
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "raru_verive.scan", "zeta"}));
    EXPECT_EQ(avl_find_element(&t, "raru_verive.scan", it, node), &n[0]);
}

} // namespace
