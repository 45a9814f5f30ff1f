/*
 * Checks the table of rows that mirrors the node tree in shared memory. MirrorTest links nodes by
 * hand and calls NodeTree_Add, NodeTree_Update and NodeTree_Remove on a region of its own;
 * MirrorEngineTest sends commands to a running world and reads the rows after each tick. Add and
 * update read the node's own links, so a node is linked first and mirrored second. Removal gets
 * only an id and works from the rows.
 */
#include "block/NodeTreeMirror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EngineCoreFixture.h"
#include "OscTestCodec.h"
#include "synth/server/QX_Group.h"
#include "QX_Node.h"

using namespace engine_test;

namespace node_tree_mirror_test {

namespace {

// A mirror region of its own and hand-linked nodes.
class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        region = std::make_unique<uint8_t[]>(NODE_TREE_SIZE);
        // All bits set makes each row's id -1, which marks it as free. The header counters are
        // then zeroed by hand, as they would otherwise start at 0xFFFFFFFF.
        std::memset(region.get(), 0xFF, NODE_TREE_SIZE);
        header = reinterpret_cast<NodeTreeHeader*>(region.get());
        rows = reinterpret_cast<NodeEntry*>(region.get() + NODE_TREE_HEADER_BYTES);
        header->node_count = 0;
        header->version = 0;
        header->dropped_count = 0;
        // The id lookup lives outside the region, so without this it would still hold the ids of
        // the test before.
        NodeTree_InitIndices();
        root = makeGroup(0);
        NodeTree_Add(&root->mNode, header, rows);
    }

    Group* makeGroup(int32_t id) {
        // Held through unique_ptr so that a node's address stays put when the vector grows; the
        // links between nodes are raw pointers.
        groups.push_back(std::make_unique<Group>());
        Group* g = groups.back().get();
        std::memset(g, 0, sizeof *g);
        g->mNode.mID = id;
        g->mNode.mIsGroup = 1;
        return g;
    }
    Node* makeSynth(int32_t id, const std::string& defName) {
        defs.push_back(std::make_unique<NodeDef>());
        NodeDef* d = defs.back().get();
        std::memset(d, 0, sizeof *d);
        // Copied without a terminator, which the zeroed struct supplies.
        std::memcpy(d->mName, defName.data(), defName.size());
        nodes.push_back(std::make_unique<Node>());
        Node* n = nodes.back().get();
        std::memset(n, 0, sizeof *n);
        n->mID = id;
        // An empty name stands for a node that has no definition at all, not for one whose name is
        // empty.
        n->mDef = defName.empty() ? nullptr : d;
        return n;
    }
    static void addHead(Group* g, Node* n) {
        // Changes the real tree only. The mirror knows nothing of it until the test calls add or
        // update.
        n->mParent = g;
        n->mPrev = nullptr;
        n->mNext = g->mHead;
        if (g->mHead) g->mHead->mPrev = n;
        else g->mTail = n;
        g->mHead = n;
    }
    static void unlink(Node* n) {
        Group* g = n->mParent;
        // The neighbours, or the group's head and tail, are joined around the node before its own
        // links are cleared, since those links are what finds them.
        if (n->mPrev) n->mPrev->mNext = n->mNext;
        else g->mHead = n->mNext;
        if (n->mNext) n->mNext->mPrev = n->mPrev;
        else g->mTail = n->mPrev;
        n->mParent = nullptr;
        n->mPrev = n->mNext = nullptr;
    }

    const NodeEntry* row(int32_t id) const {
        // A plain scan that bypasses the id lookup, so a fault in the lookup cannot hide itself.
        // Null means the node has no row.
        for (uint32_t i = 0; i < NODE_TREE_MAX_NODES; ++i)
            if (rows[i].id == id) return &rows[i];
        return nullptr;
    }

    std::unique_ptr<uint8_t[]> region;
    NodeTreeHeader* header = nullptr;
    NodeEntry* rows = nullptr;
    Group* root = nullptr;
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<NodeDef>> defs;
};

TEST_F(MirrorTest, RootRowAfterInit) {
    EXPECT_EQ(header->node_count.load(), 1u);
    EXPECT_EQ(header->version.load(), 1u);
    EXPECT_EQ(header->dropped_count.load(), 0u);
    const NodeEntry* r = row(0);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->def_name, "group");
    // -1 stands for "no such node" in each link field.
    EXPECT_EQ(r->parent_id, -1);
    EXPECT_EQ(r->head_id, -1);
    EXPECT_EQ(r->is_group, 1);
    EXPECT_EQ(r->uuid_hi, 0u);
}

TEST_F(MirrorTest, HeadInsertionsAndRemovalsKeepTheLinks) {
    Node* a = makeSynth(1000, "sine");
    addHead(root, a);
    NodeTree_Add(a, header, rows);
    EXPECT_EQ(row(0)->head_id, 1000);

    Node* b = makeSynth(1001, "saw");
    addHead(root, b);
    NodeTree_Add(b, header, rows);
    EXPECT_EQ(row(0)->head_id, 1001);
    // Only b was passed in, so the add also has to correct the rows of its neighbour and its
    // parent.
    EXPECT_EQ(row(1000)->prev_id, 1001);
    EXPECT_EQ(row(1001)->next_id, 1000);
    EXPECT_EQ(row(1001)->parent_id, 0);
    EXPECT_EQ(row(1001)->head_id, -1);
    EXPECT_STREQ(row(1001)->def_name, "saw");

    NodeTree_Remove(1001, header, rows);
    unlink(b);
    EXPECT_EQ(row(1001), nullptr);
    EXPECT_EQ(row(0)->head_id, 1000);
    EXPECT_EQ(row(1000)->prev_id, -1);

    NodeTree_Remove(1000, header, rows);
    EXPECT_EQ(row(0)->head_id, -1);
    EXPECT_EQ(header->node_count.load(), 1u);
    // One step for each change: the root, two adds and two removals.
    EXPECT_EQ(header->version.load(), 5u);
}

TEST_F(MirrorTest, UpdateMovesARowBetweenGroups) {
    Group* g = makeGroup(1);
    addHead(root, &g->mNode);
    NodeTree_Add(&g->mNode, header, rows);
    Node* s = makeSynth(2, "x");
    addHead(root, s);  // root: 2, 1
    NodeTree_Add(s, header, rows);

    unlink(s);
    addHead(g, s);  // root: 1 ; group 1: 2
    // The node's links already describe its new place, so the old neighbours have to be found
    // through its row. Group 1 loses its prev and becomes the root's head, and only then does node
    // 2 appear under it.
    NodeTree_Update(s, header, rows);
    EXPECT_EQ(row(0)->head_id, 1);
    EXPECT_EQ(row(1)->prev_id, -1);
    EXPECT_EQ(row(1)->head_id, 2);
    EXPECT_EQ(row(2)->parent_id, 1);
    EXPECT_EQ(row(2)->prev_id, -1);
    EXPECT_EQ(row(2)->next_id, -1);
    EXPECT_EQ(header->node_count.load(), 3u);

    // An unmirrored node is added by an update.
    Node* t = makeSynth(3, "y");
    addHead(g, t);
    NodeTree_Update(t, header, rows);
    EXPECT_EQ(header->node_count.load(), 4u);
    EXPECT_EQ(row(1)->head_id, 3);
}

TEST_F(MirrorTest, DefinitionNames) {
    const struct {
        std::string name;
        const char* stored;
    } cases[] = {
        {std::string(40, 'n'), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},  // first 31
        {"", "unknown"},
        {"pad", "pad"},
    };
    int32_t id = 10;
    for (const auto& c : cases) {
        Node* n = makeSynth(id, c.name);
        addHead(root, n);
        NodeTree_Add(n, header, rows);
        EXPECT_STREQ(row(id)->def_name, c.stored);
        EXPECT_EQ(row(id)->def_name[31], '\0');
        ++id;
    }
}

TEST_F(MirrorTest, FullMirrorDropsAndAbsorbsLaterRemovals) {
    // Root plus 1023 synths fill every row; ids chosen to collide in the hash.
    std::vector<Node*> all;
    for (int32_t i = 1; i < int32_t(NODE_TREE_MAX_NODES); ++i) {
        Node* n = makeSynth(i * 2048, "s");
        addHead(root, n);
        NodeTree_Add(n, header, rows);
        all.push_back(n);
    }
    ASSERT_EQ(header->node_count.load(), NODE_TREE_MAX_NODES);
    // Never linked into the tree: with each row taken, the add can only count it as dropped.
    Node* extra = makeSynth(7, "s");
    NodeTree_Add(extra, header, rows);
    EXPECT_EQ(header->dropped_count.load(), 1u);
    // An id without a row lowers dropped_count instead of node_count, so the two together still
    // match the number of nodes alive.
    NodeTree_Remove(7, header, rows);
    EXPECT_EQ(header->dropped_count.load(), 0u);
    EXPECT_EQ(header->node_count.load(), NODE_TREE_MAX_NODES);

    // Remove every other node; the rest must still be found by id (an update
    // of a found node does not add a row).
    for (size_t i = 0; i < all.size(); i += 2) NodeTree_Remove(all[i]->mID, header, rows);
    const uint32_t count = header->node_count.load();
    for (size_t i = 1; i < all.size(); i += 2) NodeTree_Update(all[i], header, rows);
    // An id that could no longer be found would have been added again and raised the count.
    EXPECT_EQ(header->node_count.load(), count);
    for (size_t i = 0; i < all.size(); i += 2) EXPECT_EQ(row(all[i]->mID), nullptr);
}

// Through the world's commands, in the engine layout.
class MirrorEngineTest : public EngineCoreTest {
protected:
    std::map<int32_t, NodeEntry> mirror() const {
        // Returns copies, so a snapshot does not change with later ticks. Looking up a missing id
        // with [] would insert a zeroed entry, so the tests check the size or count(3) before
        // relying on rows.
        std::map<int32_t, NodeEntry> m;
        NodeEntry* e = NodeTree_EntriesAt(get_shared_memory_base());
        for (uint32_t i = 0; i < NODE_TREE_MAX_NODES; ++i)
            if (e[i].id != -1) m[e[i].id] = e[i];
        return m;
    }
    NodeTreeHeader& header() const { return *NodeTree_HeaderAt(get_shared_memory_base()); }
    void run(const osc_test::Msg& m) {
        ASSERT_TRUE(send(m.bytes(), 1));
        // One tick for each message, with k rising so that block times keep moving forward.
        ASSERT_TRUE(tick(k++));
    }
    int k = 0;
};

TEST_F(MirrorEngineTest, RowsFollowGoEndAndMove) {
    run(osc_test::Msg("/g_new").i(1).i(0).i(0));  // root: 1
    run(osc_test::Msg("/g_new").i(2).i(0).i(0));  // root: 2 1
    run(osc_test::Msg("/g_new").i(3).i(0).i(1));  // group 1: 3
    auto m = mirror();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].head_id, 2);
    EXPECT_EQ(m[2].next_id, 1);
    EXPECT_EQ(m[1].prev_id, 2);
    EXPECT_EQ(m[1].head_id, 3);
    EXPECT_EQ(m[3].parent_id, 1);
    EXPECT_STREQ(m[3].def_name, "group");

    // Both nodes stay in the root, so it is only the order that changes: the head, and both ends
    // of the link between 1 and 2.
    run(osc_test::Msg("/n_after").i(2).i(1));  // root: 1 2
    m = mirror();
    EXPECT_EQ(m[0].head_id, 1);
    EXPECT_EQ(m[1].prev_id, -1);
    EXPECT_EQ(m[1].next_id, 2);
    EXPECT_EQ(m[2].prev_id, 1);
    EXPECT_EQ(m[2].next_id, -1);

    run(osc_test::Msg("/g_head").i(2).i(3));  // group 2: 3 ; group 1 empty
    m = mirror();
    EXPECT_EQ(m[3].parent_id, 2);
    EXPECT_EQ(m[2].head_id, 3);
    EXPECT_EQ(m[1].head_id, -1);

    const uint32_t version = header().version.load();
    run(osc_test::Msg("/n_free").i(2));  // frees 2 and the 3 inside it
    m = mirror();
    // The root and group 1 are left. Node 3 was never named in the command, but its row has to go
    // with the group around it.
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.count(3), 0u);
    EXPECT_EQ(m[0].head_id, 1);
    EXPECT_EQ(m[1].next_id, -1);
    EXPECT_EQ(header().node_count.load(), 2u);
    // Only growth is checked, because one command may change the mirror more than once.
    EXPECT_GT(header().version.load(), version);
}

}  // namespace

}  // namespace node_tree_mirror_test
