// Node tree: ids, linking, freeing, run state, done actions, notifications,
// dumps and queries, on a real world with synths made from a small
// hand-built definition (no units, a few named controls).

#include "coreside/HostHeap.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/common/QX_Str.h"
#include "QX_Unit.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace node_tree_test {

namespace {

// --- Captured log lines and client packets ---

using synth_log::captureLog;
using synth_log::gLog;

// Raw packets sent to the one client of the test world, zero bytes included. makeWorld and flush
// clear it, so it holds what was sent since the latest of those.
std::vector<std::string> gPackets;

// Copies by length and not as a C string, because OSC pads with zero bytes and the first of them
// would cut the packet short.
void capturePacket(ReplyAddress*, char* inBuf, int inSize)
{
    gPackets.emplace_back(inBuf, static_cast<size_t>(inSize));
}

// A minimal OSC reader, independent of the packet builder.
using OscArg = std::variant<int32, float, std::string>;
// A parsed message. The tags keep their leading comma, so args[i] belongs to tags[i + 1].
struct OscMsg {
    std::string address;
    std::string tags;
    std::vector<OscArg> args;
};

// Reads a zero-terminated OSC string and moves ioPos past its padding. ioPos must be a multiple of
// four on entry, and is again one on return.
std::string readPaddedString(const std::string& inData, size_t& ioPos)
{
    const size_t end = inData.find('\0', ioPos);
    EXPECT_NE(end, std::string::npos);
    std::string s = inData.substr(ioPos, end - ioPos);
    // Rounds up to the word after the terminator. "/n_go" ends at 5, and (5 + 4) & ~3 gives 8. A
    // string of exactly four characters ends at 4 and also gives 8, since its terminator takes a
    // whole word of its own.
    ioPos = (end + 4) & ~size_t(3);
    return s;
}

// Reads one big-endian word at ioPos and steps over it. The caller must have four bytes left
// there.
uint32 readWord(const std::string& inData, size_t& ioPos)
{
    // Read as unsigned bytes: where char is signed, a byte of 0x80 or more would widen with its
    // sign and fill the upper bits of the result.
    const auto* p = reinterpret_cast<const unsigned char*>(inData.data() + ioPos);
    ioPos += 4;
    return (uint32(p[0]) << 24) | (uint32(p[1]) << 16) | (uint32(p[2]) << 8) | uint32(p[3]);
}

// Walks the type tags and takes one value from the data for each, so a tag this reader does not
// know fails the test and leaves the position wrong for the values after it.
OscMsg parseOsc(const std::string& inData)
{
    OscMsg m;
    size_t pos = 0;
    m.address = readPaddedString(inData, pos);
    m.tags = readPaddedString(inData, pos);
    // Starts at 1 to pass over the comma that opens the tag string.
    for (size_t i = 1; i < m.tags.size(); ++i) {
        switch (m.tags[i]) {
        case 'i': m.args.emplace_back(static_cast<int32>(readWord(inData, pos))); break;
        case 'f': {
            const uint32 w = readWord(inData, pos);
            float f;
            // Copies the bits and does not convert the number: the word 0x3F000000 becomes 0.5f,
            // not 1056964608.f.
            std::memcpy(&f, &w, 4);
            m.args.emplace_back(f);
            break;
        }
        case 's': m.args.emplace_back(readPaddedString(inData, pos)); break;
        default: ADD_FAILURE() << "unexpected tag " << m.tags[i];
        }
    }
    // A packet with bytes left over, or with fewer values than tags, shows here even when the
    // values read look right.
    EXPECT_EQ(pos, inData.size());
    return m;
}

// Builds the expected arguments as the int32 alternative of OscArg. Variants compare their
// alternative as well as their value, so a float 1 in a reply does not match ints({1}).
std::vector<OscArg> ints(std::initializer_list<int32> inValues)
{
    return std::vector<OscArg>(inValues.begin(), inValues.end());
}

// --- A definition without units: enough for synths in the tree ---

struct TestDef {
    // Zeroed first, so that whatever the constructor leaves unset, such as the parameter fields of
    // a definition without controls, is null or zero.
    GraphDef def{};
    // The definition points at this array, so a TestDef can have at most four controls and must
    // stay where it was built. A copy would still point into the first object.
    float initial[4] = {440.f, 0.5f, 0.25f, 1.f};
    ParamSpec params[2]{};
    ParamSpecTable table{&gMalloc, 2, false};

    explicit TestDef(const char* inName, uint32 inNumControls)
    {
        str4cpy(def.mNodeDef.mName, inName);
        // Hashes the copy in the definition, so the name must be stored before this line.
        def.mNodeDef.mHash = Hash(def.mNodeDef.mName);
        def.mNodeDef.mAllocSize = sizeof(Graph);
        def.mNumControls = inNumControls;
        def.mInitialControlValues = initial;
        def.mRefCount = 1000; // never freed by the synths
        def.mOriginal = &def;
        // With fewer than four controls the definition gets no named parameters, as in plainDef,
        // which has no controls at all.
        if (inNumControls >= 4) {
            // "freq" covers controls 0 and 1, control 2 is unnamed, "amp" is 3.
            addParam(0, "freq", 0, 2);
            addParam(1, "amp", 3, 1);
            def.mNumParamSpecs = 2;
            def.mParamSpecs = params;
            def.mParamSpecTable = &table;
        }
    }

    // Fills one of the two slots in params and enters it in the table. inIndex is the first
    // control the name covers and inChannels how many follow from there: 0 and 2 cover controls 0
    // and 1.
    void addParam(int inSlot, const char* inName, int32 inIndex, int32 inChannels)
    {
        ParamSpec& p = params[inSlot];
        str4cpy(p.mName, inName);
        p.mHash = Hash(p.mName);
        p.mIndex = inIndex;
        p.mNumChannels = inChannels;
        // The table is given the address of the slot, so name and hash are filled in before and
        // the slot must live as long as the table.
        table.Add(&p);
    }
};

// --- Fixture ---

constexpr size_t kHeapBytes = size_t(8) << 20; // world records and buses

// A world with one client whose packets land in gPackets. Tests build nodes with group and synth,
// run them with runBlock and read the queued notifications with flush. Every test gets a new
// world, so the first hidden id and the counts of nodes are the same each time.
class NodeTree : public ::testing::Test {
protected:
    void SetUp() override { makeWorld(256, 2048); }

    // Split from SetUp so that a derived fixture can ask for other limits. The log sink and the
    // heap are set up before World_New, and TearDown takes them down after the world is gone.
    void makeWorld(uint32 inMaxNodes, uint32 inPoolKiB)
    {
        gLog.clear();
        gPackets.clear();
        qx_log_set_sink(captureLog);
        corvantine_heap_init(kHeapBytes);
        WorldOptions options;
        options.mNumBuffers = 8;
        options.mMaxNodes = inMaxNodes;
        options.mMaxGraphDefs = 16;
        options.mMaxWireBufs = 8;
        options.mNumAudioBusChannels = 16;
        options.mNumInputBusChannels = 2;
        options.mNumOutputBusChannels = 2;
        options.mNumControlBusChannels = 16;
        options.mBufLength = 64;
        options.mRealTimeMemorySize = inPoolKiB;
        options.mNumRGens = 4;
        world = World_New(&options);
        ASSERT_NE(world, nullptr);
        World_SetSampleRate(world, 48000.0);
        ReplyAddress client{};
        client.mReplyFunc = capturePacket;
        // Registers the client directly in the set of users, with no command sent, so that
        // notifications go to capturePacket from the start.
        world->hw->mUsers->insert(client);
        root = world->mTopGroup;
    }

    void TearDown() override
    {
        // The mirror is a global that a test may have set. It is cleared before the world is
        // cleaned up, so that nodes freed there are not reported to that test's recorder.
        gNodeTreeMirror = nullptr;
        World_Cleanup(world, false);
        corvantine_heap_destroy();
        qx_log_set_sink(nullptr);
    }

    // Creating and linking are two steps: Group_New registers the id, but the group has no parent
    // until Group_AddTail. Neither step queues a notification, so tests that count messages see
    // just their own.
    Group* group(int32 inID, Group* inParent)
    {
        Group* g = nullptr;
        EXPECT_EQ(Group_New(world, inID, &g), kQXErr_None);
        Group_AddTail(inParent, &g->mNode);
        return g;
    }

    // A synth at the tail of inParent, its units built as the creating
    // command would do, unless inConstruct is false.
    Graph* synth(int32 inID, Group* inParent, bool inConstruct = true, TestDef* inDef = nullptr)
    {
        Graph* s = nullptr;
        // The definition is not copied by this helper and must outlive the synth. Without inDef
        // the synth has no controls.
        EXPECT_EQ(Graph_New(world, &(inDef ? inDef : &plainDef)->def, inID, nullptr, &s), kQXErr_None);
        Group_AddTail(inParent, &s->mNode);
        // Without this step the synth keeps Graph_FirstCalc, and its units are still to be built
        // by its first calc.
        if (inConstruct)
            Graph_InitUnits(s);
        return s;
    }

    // Goes through the root's calc pointer and does not call Group_Calc by name, because a dump or
    // trace request swaps that pointer for one block and would be missed otherwise.
    void runBlock() { (root->mNode.mCalcFunc)(&root->mNode); }

    // Sends everything queued since the last flush and returns it parsed. Tests also call it and
    // drop the result, to start counting from an empty queue.
    std::vector<OscMsg> flush()
    {
        gPackets.clear();
        EngineCore_FlushNotifications(world);
        std::vector<OscMsg> msgs;
        for (const std::string& p : gPackets)
            msgs.push_back(parseOsc(p));
        return msgs;
    }

    // Looks in the id table and not in the links: a node that has been removed from its group but
    // not freed still exists.
    bool exists(int32 inID) { return World_GetNode(world, inID) != nullptr; }

    TestDef plainDef{"plain", 0};
    // Synths outlive the test body (the world frees them in TearDown), so
    // their definitions live as long as the fixture.
    TestDef ctlDef{"ctl", 4};
    World* world = nullptr;
    Group* root = nullptr;
};

// Ids of a group's children in order; checks the links on the way.
std::vector<int32> order(Group* inGroup)
{
    std::vector<int32> ids;
    // The first child must have a null back link, so the walk starts by expecting that.
    Node* prev = nullptr;
    for (Node* n = inGroup->mHead; n; n = n->mNext) {
        EXPECT_EQ(n->mPrev, prev) << "back link of " << n->mID;
        EXPECT_EQ(n->mParent, inGroup) << "parent of " << n->mID;
        ids.push_back(n->mID);
        prev = n;
    }
    // For an empty group prev is still null, so this also requires a null tail there.
    EXPECT_EQ(inGroup->mTail, prev);
    return ids;
}

// --- Creation and ids ---

TEST_F(NodeTree, HiddenIdsStepDownByEightAndOtherNegativeIdsAreRefused)
{
    int32 ids[3];
    for (int32& id : ids) {
        Group* g = nullptr;
        ASSERT_EQ(Group_New(world, -1, &g), kQXErr_None);
        id = g->mNode.mID;
        EXPECT_EQ(World_GetNode(world, id), &g->mNode);
        EXPECT_EQ(world->hw->mRecentID, id);
    }
    // A new world hands out -16 first and then goes down by 8, to -24 and -32.
    EXPECT_EQ(ids[0], -16);
    EXPECT_EQ(ids[1], -24);
    EXPECT_EQ(ids[2], -32);

    gLog.clear();
    Group* g = nullptr;
    // Of the negative ids, -1 is the request for a hidden one. Others, like -5 here, are refused,
    // logged and not registered.
    EXPECT_EQ(Group_New(world, -5, &g), kQXErr_ReservedNodeID);
    EXPECT_EQ(gLog, std::vector<std::string>{"[Node_New] ERROR: Reserved node ID: -5"});
    EXPECT_FALSE(exists(-5));
}

// Eight below 0x80000004 is 0x7FFFFFFC, a positive number that could clash with a client's own
// ids. The new id must still be negative, and must not be -1, which means "choose one for me".
TEST_F(NodeTree, HiddenIdsKeepTheSignBitWhenTheCounterWraps)
{
    world->hw->mHiddenID = static_cast<int32>(0x80000004u); // 8 above the wrap
    Group* g = nullptr;
    ASSERT_EQ(Group_New(world, -1, &g), kQXErr_None);
    EXPECT_LT(g->mNode.mID, 0);
    EXPECT_NE(g->mNode.mID, -1);
}

TEST_F(NodeTree, CreationFailuresLeaveNothingAllocatedOrRegistered)
{
    Group* g = nullptr;
    ASSERT_EQ(Group_New(world, 1000, &g), kQXErr_None);
    // Taken with the first group already in place, so that a difference later can come from the
    // refused duplicate alone.
    const size_t freeBefore = World_TotalFree(world);
    const uint32 groupsBefore = world->mNumGroups;

    gLog.clear();
    Group* dup = nullptr;
    EXPECT_EQ(Group_New(world, 1000, &dup), kQXErr_DuplicateNodeID);
    EXPECT_EQ(gLog, std::vector<std::string>{"[Node_New] ERROR: Duplicate node ID: 1000"});
    EXPECT_EQ(world->hw->mRecentID, 1000);
    // The id must still lead to the first group: a refused duplicate may neither replace it nor
    // unregister it.
    EXPECT_EQ(World_GetNode(world, 1000), &g->mNode);
    EXPECT_EQ(World_TotalFree(world), freeBefore);
    EXPECT_EQ(world->mNumGroups, groupsBefore);
}

// Builds its own small world instead of using the fixture, because the limits themselves are under
// test. It therefore repeats the fixture's setup and cleanup.
TEST(NodeTreeLimits, FullNodeTableAndExhaustedPoolReportTheirCodes)
{
    gLog.clear();
    qx_log_set_sink(captureLog);
    corvantine_heap_init(kHeapBytes);
    WorldOptions options;
    options.mMaxNodes = 4; // the root takes one
    options.mMaxGraphDefs = 4;
    options.mMaxWireBufs = 1;
    options.mNumAudioBusChannels = 4;
    options.mNumControlBusChannels = 4;
    options.mBufLength = 64;
    options.mRealTimeMemorySize = 64;
    options.mNumRGens = 1;
    World* world = World_New(&options);
    ASSERT_NE(world, nullptr);

    Group* g = nullptr;
    // With the root these three fill the table of four, so id 4 is the first that cannot be
    // registered.
    for (int32 id = 1; id <= 3; ++id)
        ASSERT_EQ(Group_New(world, id, &g), kQXErr_None);
    const size_t freeBefore = World_TotalFree(world);
    gLog.clear();
    EXPECT_EQ(Group_New(world, 4, &g), kQXErr_TooManyNodes);
    EXPECT_EQ(gLog, std::vector<std::string>{"[Node_New] ERROR: World_AddNode failed - too many nodes"});
    // The node's memory had to be given back after the table refused it.
    EXPECT_EQ(World_TotalFree(world), freeBefore);
    EXPECT_EQ(World_GetNode(world, 4), nullptr);

    // A definition larger than the whole pool.
    NodeDef huge{};
    str4cpy(huge.mName, "huge");
    huge.mAllocSize = size_t(1) << 20;
    Node* node = nullptr;
    gLog.clear();
    // The node table is still full here, yet the expected code is the one for memory: Node_New
    // allocates before it tries to register the id.
    EXPECT_EQ(Node_New(world, &huge, 5, &node), kQXErr_OutOfRealTimeMemory);
    EXPECT_EQ(gLog, std::vector<std::string>{"[Node_New] FATAL: World_Alloc returned NULL - OUT OF MEMORY!"});

    World_Cleanup(world, false);
    corvantine_heap_destroy();
    qx_log_set_sink(nullptr);
}

// --- Linking ---

TEST_F(NodeTree, LinkOperationsPlaceTheNodeAndKeepLinksConsistent)
{
    enum Op { Head, Tail, Before, After, Replace };
    struct Case {
        const char* name;
        Op op;
        int32 target; // 0: the group itself
        std::vector<int32> expected;
    } cases[] = {
        {"head", Head, 0, {9, 1, 2, 3}},
        {"tail", Tail, 0, {1, 2, 3, 9}},
        {"before head", Before, 1, {9, 1, 2, 3}},
        {"before middle", Before, 2, {1, 9, 2, 3}},
        {"after middle", After, 2, {1, 2, 9, 3}},
        {"after tail", After, 3, {1, 2, 3, 9}},
        {"replace head", Replace, 1, {9, 2, 3}},
        {"replace middle", Replace, 2, {1, 9, 3}},
        {"replace tail", Replace, 3, {1, 2, 9}},
    };
    // Every round builds group 100 with synths 1, 2 and 3 again, so the round before must have
    // freed all of those ids.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Group* g = group(100, root);
        for (int32 id : {1, 2, 3})
            synth(id, g);
        Graph* x = nullptr;
        // Made without the synth helper, which would already link it. The operation under test has
        // to be its first link.
        ASSERT_EQ(Graph_New(world, &plainDef.def, 9, nullptr, &x), kQXErr_None);
        Node* target = c.target ? World_GetNode(world, c.target) : nullptr;
        switch (c.op) {
        case Head: Group_AddHead(g, &x->mNode); break;
        case Tail: Group_AddTail(g, &x->mNode); break;
        case Before: Node_AddBefore(&x->mNode, target); break;
        case After: Node_AddAfter(&x->mNode, target); break;
        case Replace: Node_Replace(&x->mNode, target); break;
        }
        EXPECT_EQ(order(g), c.expected);
        // Replace takes over the place and also frees the node that stood there. The other
        // operations leave their target alive.
        if (c.op == Replace) {
            EXPECT_FALSE(exists(c.target));
        }
        // Frees the group with everything in it, synth 9 included, which makes the ids available
        // to the next case.
        Node_Delete(&g->mNode);
    }
}

TEST_F(NodeTree, RemoveJoinsTheNeighbours)
{
    for (int32 removed : {1, 2, 3}) {
        SCOPED_TRACE(removed);
        Group* g = group(100, root);
        for (int32 id : {1, 2, 3})
            synth(id, g);
        Node* n = World_GetNode(world, removed);
        Node_Remove(n);
        // A removed node keeps its id and its memory but has no links left, so Node_Remove can
        // tell from the missing parent that a second call has nothing to do.
        EXPECT_EQ(n->mParent, nullptr);
        EXPECT_EQ(n->mPrev, nullptr);
        EXPECT_EQ(n->mNext, nullptr);
        std::vector<int32> rest;
        for (int32 id : {1, 2, 3})
            if (id != removed)
                rest.push_back(id);
        EXPECT_EQ(order(g), rest);
        Node_Remove(n); // unlinked: nothing happens
        // Deleting the group no longer reaches this node. Unless it is freed by itself, the next
        // round fails with a duplicate id.
        Node_Delete(n);
        Node_Delete(&g->mNode);
    }
}

TEST_F(NodeTree, RefusedLinksChangeNothing)
{
    Group* g = group(1, root);
    Group* inner = group(2, g);
    Graph* s = synth(3, inner);
    // Registered but not linked, so it can serve as a target that has no parent.
    Graph* loose = nullptr;
    ASSERT_EQ(Graph_New(world, &plainDef.def, 4, nullptr, &loose), kQXErr_None);

    Group_AddHead(g, &root->mNode);             // the root never moves
    Node_AddAfter(&loose->mNode, &root->mNode); // target without a parent
    Node_AddBefore(&s->mNode, &loose->mNode);   // likewise
    Node_Replace(&s->mNode, &loose->mNode);     // likewise: nothing is freed
    EXPECT_EQ(root->mNode.mParent, nullptr);
    EXPECT_EQ(loose->mNode.mParent, nullptr);
    EXPECT_TRUE(exists(4));

    // A group into itself or below itself would make a cycle.
    gLog.clear();
    // The tree is root > 1 > 2 > 3, so group 2 lies below group 1 and cannot become its parent.
    // The refusal logs one line.
    EXPECT_FALSE(Node_MoveAllowed(&g->mNode, inner));
    EXPECT_EQ(gLog.size(), 1u);
    EXPECT_TRUE(Node_MoveAllowed(&inner->mNode, root));
    EXPECT_TRUE(Node_MoveAllowed(&s->mNode, inner));
    // Four ways to put group 1 inside its own subtree. If one went through, the subtree would hang
    // off itself and no longer be reachable from the root.
    Group_AddTail(inner, &g->mNode);
    Group_AddHead(g, &g->mNode);
    Node_AddAfter(&g->mNode, &s->mNode);
    // The refusal has to come before the target is freed: synth 3 must still exist afterwards.
    Node_Replace(&g->mNode, &s->mNode);
    EXPECT_EQ(order(root), std::vector<int32>{1});
    EXPECT_EQ(order(g), std::vector<int32>{2});
    EXPECT_EQ(order(inner), std::vector<int32>{3});
    EXPECT_TRUE(exists(3));

    // It was never linked, so no walk of the tree would reach it.
    Node_Delete(&loose->mNode);
}

TEST_F(NodeTree, LinkingANodeThatIsStillLinkedMovesIt)
{
    Group* a = group(1, root);
    Group* b = group(2, root);
    for (int32 id : {10, 11, 12})
        synth(id, a);
    // There is no Node_Remove before these calls: the link operations must unlink the node first.
    // From 10, 11, 12 the steps give 12, 10, 11, then 10, 12, 11, and then 10 leaves for the other
    // group.
    Group_AddHead(a, World_GetNode(world, 12));
    EXPECT_EQ(order(a), (std::vector<int32>{12, 10, 11}));
    Node_AddAfter(World_GetNode(world, 12), World_GetNode(world, 10));
    EXPECT_EQ(order(a), (std::vector<int32>{10, 12, 11}));
    Group_AddTail(b, World_GetNode(world, 10));
    EXPECT_EQ(order(a), (std::vector<int32>{12, 11}));
    EXPECT_EQ(order(b), std::vector<int32>{10});
}

// --- Freeing ---

TEST_F(NodeTree, FreeingAGroupEndsItsChildrenFirstWithoutLinks)
{
    Group* g = group(1, root);
    synth(10, g);
    synth(11, g);
    group(2, root);
    const uint32 groups = world->mNumGroups;
    flush();

    Node_Delete(&g->mNode);
    const auto msgs = flush();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].address, "/n_end");
    // The arguments are id, parent, previous, next and whether it is a group. Children of a freed
    // group are ended without a place, hence the three -1.
    EXPECT_EQ(msgs[0].args, ints({10, -1, -1, -1, 0}));
    EXPECT_EQ(msgs[1].args, ints({11, -1, -1, -1, 0}));
    EXPECT_EQ(msgs[2].address, "/n_end");
    // A group adds its first and last child. Group 1 still names parent 0 and next node 2, but its
    // children have already ended, so the last two are -1.
    EXPECT_EQ(msgs[2].args, ints({1, 0, -1, 2, 1, -1, -1}));
    EXPECT_EQ(world->mNumGroups, groups - 1);
    EXPECT_EQ(world->mNumGraphs, 0u);
    EXPECT_EQ(order(root), std::vector<int32>{2});

    Node_Delete(&root->mNode); // never freed
    EXPECT_EQ(World_GetNode(world, 0), &root->mNode);
}

TEST_F(NodeTree, FreeingNestedGroupsEndsEachSubtreeBeforeItsGroup)
{
    // The tree is 1 [10, 2 [20, 3 [30]], 11]. Freeing goes in order and closes a group after its
    // contents: 10, 20, 30, 3, 2, 11, 1.
    Group* g = group(1, root);
    synth(10, g);
    Group* inner = group(2, g);
    synth(20, inner);
    synth(30, group(3, inner));
    synth(11, g);
    flush();

    Node_Delete(&g->mNode);
    std::vector<std::vector<OscArg>> ends;
    for (const OscMsg& m : flush()) {
        EXPECT_EQ(m.address, "/n_end");
        ends.push_back(m.args);
    }
    // Every node below the freed group is ended unlinked; the group itself
    // still names its place.
    EXPECT_EQ(ends, (std::vector<std::vector<OscArg>>{ints({10, -1, -1, -1, 0}), ints({20, -1, -1, -1, 0}),
                                                      ints({30, -1, -1, -1, 0}), ints({3, -1, -1, -1, 1, -1, -1}),
                                                      ints({2, -1, -1, -1, 1, -1, -1}), ints({11, -1, -1, -1, 0}),
                                                      ints({1, 0, -1, -1, 1, -1, -1})}));
    EXPECT_EQ(world->mNumGroups, 1u);
    EXPECT_TRUE(order(root).empty());
}

TEST_F(NodeTree, DeleteAllAndDeepFreeKeepTheirGroups)
{
    Group* g = group(1, root);
    synth(10, g);
    Group* inner = group(2, g);
    synth(20, inner);
    Group* innermost = group(3, inner);
    synth(30, innermost);
    synth(11, g);

    // Frees the synths at every depth but leaves the groups linked as they were: 1 keeps 2, and 2
    // keeps 3.
    Group_DeepFreeGraphs(g);
    for (int32 id : {10, 11, 20, 30})
        EXPECT_FALSE(exists(id)) << id;
    EXPECT_EQ(order(g), std::vector<int32>{2});
    EXPECT_EQ(order(inner), std::vector<int32>{3});
    EXPECT_TRUE(order(innermost).empty());

    // Frees the nested groups too, and spares just the group it is called on.
    Group_DeleteAll(g);
    EXPECT_TRUE(exists(1));
    EXPECT_FALSE(exists(2));
    EXPECT_FALSE(exists(3));
    EXPECT_EQ(g->mHead, nullptr);
    EXPECT_EQ(g->mTail, nullptr);
}

TEST_F(NodeTree, FreeingOnlyFreesEverythingBackToThePool)
{
    // Compared at the end after both ways of freeing: Node_End, which marks synth 11 for the next
    // block to free, and Node_Delete, which frees at once.
    const size_t freeAtStart = World_TotalFree(world);
    Group* g = group(1, root);
    synth(10, g);
    group(2, g);
    synth(11, root);
    Node_End(World_GetNode(world, 11));
    runBlock();
    Node_Delete(&g->mNode);
    // Flushed before the pool is measured, so that nothing held by a queued notification can count
    // as lost.
    flush();
    EXPECT_EQ(World_TotalFree(world), freeAtStart);
    EXPECT_EQ(world->mNumGroups, 1u);
}

TEST_F(NodeTree, RemoveIdMovesTheNodeToAHiddenIdInPlace)
{
    Group* g = group(1, root);
    synth(10, g);
    Graph* s = synth(11, g);
    synth(12, g);
    flush();

    // Gives up the public id while the synth goes on playing in the same place.
    Node_RemoveID(&s->mNode);
    EXPECT_EQ(s->mNode.mID, -16);
    // The table finds nodes by hash, so the hash has to change together with the id.
    EXPECT_EQ(s->mNode.mHash, Hash(-16));
    EXPECT_FALSE(exists(11));
    EXPECT_EQ(World_GetNode(world, -16), &s->mNode);
    EXPECT_EQ(order(g), (std::vector<int32>{10, -16, 12}));
    EXPECT_EQ(s->mNode.mCalcFunc, Graph_Calc);
    const auto msgs = flush();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].address, "/n_end");
    // For the client this is the end of node 11. The message still names its parent and
    // neighbours, because the node is linked all the while.
    EXPECT_EQ(msgs[0].args, ints({11, 1, 10, 12, 0}));

    Node_RemoveID(&root->mNode);
    EXPECT_EQ(root->mNode.mID, 0);

    // A node the table does not hold.
    Graph* loose = nullptr;
    ASSERT_EQ(Graph_New(world, &plainDef.def, 13, nullptr, &loose), kQXErr_None);
    // Taken out of the table by hand, to produce a node that Node_RemoveID cannot find.
    World_RemoveNode(world, &loose->mNode);
    try {
        Node_RemoveID(&loose->mNode);
        ADD_FAILURE() << "no throw";
    } catch (int e) {
        EXPECT_EQ(e, kQXErr_Failed);
    }
    // Put back so that Node_Delete finds the node registered as usual.
    World_AddNode(world, &loose->mNode);
    Node_Delete(&loose->mNode);
}

// --- Running ---

int32 gCalcOrder[8];
// The next free slot in gCalcOrder. Set it to 0 before running blocks: the array has eight slots
// and recordingCalc does not check.
int gCalcCount = 0;

void recordingCalc(Node* inNode)
{
    gCalcOrder[gCalcCount++] = inNode->mID;
}

TEST_F(NodeTree, GroupCalcSurvivesAChildFreeingItselfOrMarkedForFreeing)
{
    Group* g = group(1, root);
    for (int32 id : {10, 11, 12})
        synth(id, g);
    World_GetNode(world, 10)->mCalcFunc = recordingCalc;
    World_GetNode(world, 12)->mCalcFunc = recordingCalc;
    // Swaps the calc function of synth 11 for Node_Delete, so the group's walk frees the node it
    // is standing on. Synth 12 is still reached only if the walk does not read the next link from
    // the freed node.
    Node_End(World_GetNode(world, 11));
    gCalcCount = 0;
    runBlock();
    ASSERT_EQ(gCalcCount, 2);
    EXPECT_EQ(gCalcOrder[0], 10);
    EXPECT_EQ(gCalcOrder[1], 12);
    EXPECT_EQ(order(g), (std::vector<int32>{10, 12}));
    World_GetNode(world, 10)->mCalcFunc = Graph_Calc;
    World_GetNode(world, 12)->mCalcFunc = Graph_Calc;
}

TEST_F(NodeTree, PauseAndResume)
{
    Group* g = group(1, root);
    Graph* s = synth(10, g);
    flush();

    Node_SetRun(&s->mNode, 0);
    Node_SetRun(&s->mNode, 0); // already paused: nothing more
    EXPECT_EQ(s->mNode.mCalcFunc, Node_NullCalc);
    Node_SetRun(&g->mNode, 0);
    EXPECT_EQ(g->mNode.mCalcFunc, Node_NullCalc);
    // Three calls but two messages: pausing a synth that is already paused queues nothing.
    auto msgs = flush();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].address, "/n_off");
    EXPECT_EQ(msgs[0].args, ints({10, 1, -1, -1, 0}));
    EXPECT_EQ(msgs[1].address, "/n_off");

    Node_SetRun(&s->mNode, 1);
    Node_SetRun(&g->mNode, 1);
    Node_SetRun(&g->mNode, 1);
    EXPECT_EQ(s->mNode.mCalcFunc, Graph_Calc);
    EXPECT_EQ(g->mNode.mCalcFunc, Group_Calc);
    msgs = flush();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].address, "/n_on");
    EXPECT_EQ(msgs[1].address, "/n_on");

    // The root is never paused.
    Node_SetRun(&root->mNode, 0);
    EXPECT_EQ(root->mNode.mCalcFunc, Group_Calc);
    // A node marked for freeing stays marked.
    Node_End(&s->mNode);
    // If this replaced Node_Delete with the paused function, the synth would stay in the tree and
    // the free would be lost.
    Node_SetRun(&s->mNode, 0);
    EXPECT_EQ(s->mNode.mCalcFunc, Node_Delete);
    EXPECT_TRUE(flush().empty());
}

TEST_F(NodeTree, SynthPausedBeforeItsUnitsExistResumesOnlyAfterAFirstCalc)
{
    Graph* s = synth(10, root, /*inConstruct=*/false);
    ASSERT_EQ(s->mNode.mCalcFunc, Graph_FirstCalc);
    // Two facts must be kept at once, that the synth is paused and that its units do not exist
    // yet. Graph_NullFirstCalc stands for both.
    Node_SetRun(&s->mNode, 0);
    EXPECT_EQ(s->mNode.mCalcFunc, Graph_NullFirstCalc);
    Node_SetRun(&s->mNode, 0); // must not lose the pending construction
    EXPECT_EQ(s->mNode.mCalcFunc, Graph_NullFirstCalc);
    // Resuming has no effect as long as the units are still to be built, and the synth stays
    // paused.
    Node_SetRun(&s->mNode, 1);
    EXPECT_EQ(s->mNode.mCalcFunc, Graph_NullFirstCalc);

    // The first block builds the units and leaves the synth paused in the ordinary way. From then
    // on a resume works.
    runBlock();
    EXPECT_EQ(s->mNode.mCalcFunc, Node_NullCalc);
    Node_SetRun(&s->mNode, 1);
    EXPECT_EQ(s->mNode.mCalcFunc, Graph_Calc);
}

TEST_F(NodeTree, EndingTheRootEndsItsChildrenAndKeepsItRunning)
{
    Group* g = group(1, root);
    synth(10, g);
    synth(11, root);
    // The root itself cannot be freed, so ending it empties it instead and its calc function stays
    // in place.
    Node_End(&root->mNode);
    EXPECT_EQ(root->mNode.mCalcFunc, Group_Calc);
    runBlock();
    EXPECT_TRUE(order(root).empty());
    EXPECT_FALSE(exists(10));
    EXPECT_TRUE(exists(0));

    // A synth added afterwards survives a block: the request was used up and does not stay armed
    // on the root.
    synth(12, root);
    runBlock();
    EXPECT_EQ(order(root), std::vector<int32>{12});
}

// --- Done actions ---

// Layouts (self is synth 12 in every one):
//   Synths: group 1 = [10, 11, 12, 13, 14], all synths.
//   Groups: group 1 = [20 {21, 22 {23}}, 12, 30 {31, 32 {33}}].
//   Root:   root    = [40, 12, 41].
enum Layout { Synths, Groups, Root };

// One done action, run by synth 12 in a given layout, and what must be left of the tree right
// after it and after one more block.
struct DoneCase {
    int action;
    Layout layout;
    int32 prePaused;                // paused before the action, 0: none
    std::vector<int32> goneAtOnce;  // freed by the action itself
    // Lists only what the block frees in addition. The test adds goneAtOnce to it before
    // comparing.
    std::vector<int32> goneAfterCalc;
    // Compared without sorting, so the ids must stand in the order of allIds.
    std::vector<int32> pausedAfter;
};

// Every id a layout creates must be listed here, or the test does not look at it.
std::vector<int32> allIds(Layout inLayout)
{
    switch (inLayout) {
    case Synths: return {1, 10, 11, 12, 13, 14};
    case Groups: return {1, 20, 21, 22, 23, 12, 30, 31, 32, 33};
    case Root: return {40, 12, 41};
    }
    return {};
}

TEST_F(NodeTree, DoneActionTable)
{
    // Where the neighbour is a synth, actions 3, 5 and 11 give the same result, so the Groups rows
    // tell them apart. Action 3 frees all of group 20, action 5 empties it at once but keeps it,
    // and action 11 frees synths 21 and 23 and keeps groups 20 and 22. Actions 4, 6 and 12 do the
    // same to the next node. Numbers outside the table of actions, 16 and -1, do nothing.
    const DoneCase cases[] = {
        {0, Synths, 0, {}, {}, {}},
        {1, Synths, 0, {}, {}, {12}},
        {2, Synths, 0, {}, {12}, {}},
        {3, Synths, 0, {}, {11, 12}, {}},
        {4, Synths, 0, {}, {12, 13}, {}},
        {5, Synths, 0, {}, {11, 12}, {}},
        {6, Synths, 0, {}, {12, 13}, {}},
        {7, Synths, 0, {}, {10, 11, 12}, {}},
        {8, Synths, 0, {}, {12, 13, 14}, {}},
        {9, Synths, 0, {}, {12}, {11}},
        {10, Synths, 0, {}, {12}, {13}},
        {11, Synths, 0, {}, {11, 12}, {}},
        {12, Synths, 0, {}, {12, 13}, {}},
        {13, Synths, 0, {}, {10, 11, 12, 13, 14}, {}},
        {14, Synths, 0, {}, {1, 10, 11, 12, 13, 14}, {}},
        {15, Synths, 13, {}, {12}, {}},
        {16, Synths, 0, {}, {}, {}},
        {-1, Synths, 0, {}, {}, {}},
        {3, Groups, 0, {}, {12, 20, 21, 22, 23}, {}},
        {4, Groups, 0, {}, {12, 30, 31, 32, 33}, {}},
        {5, Groups, 0, {21, 22, 23}, {12}, {}},
        {6, Groups, 0, {31, 32, 33}, {12}, {}},
        {9, Groups, 0, {}, {12}, {20}},
        {10, Groups, 0, {}, {12}, {30}},
        {11, Groups, 0, {21, 23}, {12}, {}},
        {12, Groups, 0, {31, 33}, {12}, {}},
        {15, Groups, 30, {}, {12}, {}},
        {1, Root, 0, {}, {}, {12}},
        {13, Root, 0, {}, {40, 12, 41}, {}},
        {14, Root, 0, {}, {40, 12, 41}, {}},
    };
    for (const DoneCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "action " << c.action << " layout " << c.layout);
        // The Root layout puts its synths directly in the root, to show that actions 13 and 14
        // spare the root while freeing all its children.
        Group* g = c.layout == Root ? root : group(1, root);
        Graph* self = nullptr;
        if (c.layout == Synths) {
            for (int32 id : {10, 11, 12, 13, 14})
                synth(id, g);
        } else if (c.layout == Groups) {
            Group* pg = group(20, g);
            synth(21, pg);
            synth(23, group(22, pg));
            synth(12, g);
            Group* ng = group(30, g);
            synth(31, ng);
            synth(33, group(32, ng));
        } else {
            synth(40, g);
            synth(12, g);
            synth(41, g);
        }
        self = World_GetGraph(world, 12);
        ASSERT_NE(self, nullptr);
        if (c.prePaused)
            Node_SetRun(World_GetNode(world, c.prePaused), 0);

        // A stand-alone unit with only its parent set is enough, as the action finds the synth
        // through that.
        Unit unit{};
        unit.mParent = self;
        Unit_DoneAction(c.action, &unit);

        // Returns the ids that are missing and the ids that should be, both sorted, so that the
        // order in the table of cases does not matter.
        auto gone = [&](const std::vector<int32>& inIds) {
            std::vector<int32> v;
            for (int32 id : allIds(c.layout))
                if (!exists(id))
                    v.push_back(id);
            std::vector<int32> want = inIds;
            std::sort(v.begin(), v.end());
            std::sort(want.begin(), want.end());
            return std::make_pair(v, want);
        };
        auto [now, wantNow] = gone(c.goneAtOnce);
        EXPECT_EQ(now, wantNow) << "freed at once";

        // Nodes that were only marked for freeing go now, when the walk calls them.
        runBlock();
        std::vector<int32> all = c.goneAtOnce;
        all.insert(all.end(), c.goneAfterCalc.begin(), c.goneAfterCalc.end());
        auto [later, wantLater] = gone(all);
        EXPECT_EQ(later, wantLater) << "freed by the next calc";

        std::vector<int32> paused;
        for (int32 id : allIds(c.layout))
            if (Node* n = World_GetNode(world, id); n && n->mCalcFunc == Node_NullCalc)
                paused.push_back(id);
        EXPECT_EQ(paused, c.pausedAfter);
        EXPECT_EQ(root->mNode.mCalcFunc, Group_Calc);
        EXPECT_TRUE(exists(0));

        // All cases share one world, so the nodes and their queued messages must be gone before
        // the same ids are used again.
        Group_DeleteAll(root);
        flush();
    }
}

// --- Notifications ---

TEST_F(NodeTree, GoMessagesOfASynthAndAGroupHaveExactBytes)
{
    Group* g = group(1, root);
    group(2, root);
    Graph* s = synth(1000, g);
    flush();

    Node_StateMsg(&s->mNode, kNode_Go);
    Node_StateMsg(&g->mNode, kNode_Go);
    EngineCore_FlushNotifications(world);
    ASSERT_EQ(gPackets.size(), 2u);

    // Writes the words byte by byte, highest first, so the expected bytes do not depend on the
    // machine's byte order.
    auto be = [](std::initializer_list<int32> inValues) {
        std::string s;
        for (int32 v : inValues)
            for (int shift = 24; shift >= 0; shift -= 8)
                s.push_back(static_cast<char>((static_cast<uint32>(v) >> shift) & 0xFF));
        return s;
    };
    // The length is given because the literal contains zeros. Eight bytes hold "/n_go" with three
    // zeros, and eight more hold ",iiiii" with two. The seven tags of the group message fill their
    // eight bytes exactly, so that one needs a further word of zeros.
    EXPECT_EQ(gPackets[0], std::string("/n_go\0\0\0,iiiii\0\0", 16) + be({1000, 1, -1, -1, 0}));
    EXPECT_EQ(gPackets[1], std::string("/n_go\0\0\0,iiiiiii", 16) + std::string(4, '\0') +
                               be({1, 0, -1, 2, 1, 1000, 1000}));

    const OscMsg m = parseOsc(gPackets[1]);
    EXPECT_EQ(m.tags, ",iiiiiii");
    EXPECT_EQ(m.args, ints({1, 0, -1, 2, 1, 1000, 1000}));
}

std::vector<std::pair<int32, int32>> gMirrored;

// Receives the real id, also for a hidden node, whose id clients do not get to see.
void recordMirror(Node* inNode, int32 inState)
{
    gMirrored.emplace_back(inNode->mID, inState);
}

TEST_F(NodeTree, HiddenNodesAreMirroredButOnlyAnnouncedOnQuery)
{
    gMirrored.clear();
    gNodeTreeMirror = recordMirror;
    Graph* s = synth(-1, root);
    const int32 id = s->mNode.mID;
    // Neither of these reaches the client, because the node has a hidden id. An explicit query,
    // kNode_Info below, is answered all the same.
    Node_StateMsg(&s->mNode, kNode_Go);
    Node_StateMsg(&s->mNode, kNode_Off);
    EXPECT_TRUE(flush().empty());

    Node_StateMsg(&s->mNode, kNode_Info);
    const auto msgs = flush();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].address, "/n_info");
    EXPECT_EQ(msgs[0].args, ints({-1, 0, -1, -1, 0})) << "its id stays hidden";

    // The end of a hidden node is not announced either, but it does reach the mirror.
    Node_Delete(&s->mNode);
    EXPECT_TRUE(flush().empty());
    // Go and end reach the mirror; off and info touch it not.
    EXPECT_EQ(gMirrored, (std::vector<std::pair<int32, int32>>{{id, kNode_Go}, {id, kNode_End}}));
}

TEST_F(NodeTree, TriggersAndRepliesArePosted)
{
    Graph* s = synth(1000, root);
    const float values[2] = {0.5f, -2.f};
    Node_SendTrigger(&s->mNode, 7, 0.5f);
    Node_SendReply(&s->mNode, 3, "/level", 2, values);
    // With a count of zero there are no values to read, so the pointer may be null and the message
    // carries just the node id and the reply id.
    Node_SendReply(&s->mNode, 4, "/abcd", 0, nullptr);
    const auto msgs = flush();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].address, "/tr");
    EXPECT_EQ(msgs[0].args, (std::vector<OscArg>{1000, 7, 0.5f}));
    EXPECT_EQ(msgs[1].address, "/level");
    EXPECT_EQ(msgs[1].args, (std::vector<OscArg>{1000, 3, 0.5f, -2.f}));
    EXPECT_EQ(msgs[2].address, "/abcd");
    EXPECT_EQ(msgs[2].tags, ",ii");
}

TEST_F(NodeTree, RepliesDroppedOnAFullQueueReleaseTheirMemoryAndLogFiveTimes)
{
    Graph* s = synth(1000, root);
    const size_t freeBefore = World_TotalFree(world);
    const float value = 1.f;
    // The queue holds one message less than its size, so this fills it without losing any.
    for (int i = 0; i < kNotificationFifoSize - 1; ++i)
        Node_SendReply(&s->mNode, i, "/r", 1, &value);
    gLog.clear();
    for (int i = 0; i < 8; ++i)
        Node_SendReply(&s->mNode, i, "/r", 1, &value);
    // All eight are dropped, but only the first five are logged.
    ASSERT_EQ(gLog.size(), 5u);
    EXPECT_EQ(gLog[0], "[Node_SendReply] ERROR: mNodeMsgs FIFO full \u2014 dropped /r for node 1000");
    // The client gets what the queue held, then the count of what it lost.
    const auto msgs = flush();
    // The size less one for the queued replies, plus one for the closing message, which counts all
    // eight losses and not just the five logged.
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kNotificationFifoSize));
    EXPECT_EQ(msgs.back().address, "/fail");
    EXPECT_EQ(msgs.back().args, (std::vector<OscArg>{std::string("/notify"), std::string("notifications lost"), 8}));
    EXPECT_EQ(World_TotalFree(world), freeBefore);
}

// --- Controls across a subtree ---

TEST_F(NodeTree, GroupControlsReachEverySynthBelow)
{
    TestDef& def = ctlDef;
    Group* g = group(1, root);
    Graph* a = synth(10, g, true, &def);
    Graph* b = synth(11, group(2, g), true, &def);
    // Not below group 1, so it must keep its initial values while the two synths at different
    // depths change.
    Graph* outside = synth(12, root, true, &def);

    Node_SetControl(&g->mNode, 2, 7.f);
    // Given by name, the control number is an offset from the start of the name: freq starts at 0,
    // so offset 1 is control 1. In the same way amp with offset 0 is control 3.
    Node_SetControl(&g->mNode, def.params[0].mHash, def.params[0].mName, 1, 9.f); // freq[1]
    Node_MapControl(&g->mNode, def.params[1].mHash, def.params[1].mName, 0, 5);  // amp -> c5
    Node_MapAudioControl(&g->mNode, 0, 3);                                         // 0 -> a3
    for (Graph* s : {a, b}) {
        EXPECT_EQ(s->mControls[2], 7.f);
        EXPECT_EQ(s->mControls[1], 9.f);
        // A rate of 1 reads a control bus and 2 reads an audio bus. For an audio bus the number of
        // the bus is kept as well.
        EXPECT_EQ(s->mControlRates[3], 1);
        EXPECT_EQ(s->mMapControls[3], world->mControlBus + 5);
        EXPECT_EQ(s->mControlRates[0], 2);
        EXPECT_EQ(s->mAudioBusOffsets[0], 3);
    }
    EXPECT_EQ(outside->mControls[2], 0.25f);
    EXPECT_EQ(outside->mControlRates[3], 0);
}

// --- Trace, dumps and queries ---

TEST_F(NodeTree, DumpOfAnEmptyRootPrintsOnlyItsFrame)
{
    // This only arms the dump. The lines are printed by the next block, and after that the root
    // has its normal calc function again.
    Group_DumpTree(root);
    gLog.clear();
    runBlock();
    EXPECT_EQ(gLog, (std::vector<std::string>{"NODE TREE Group 0\n", "END NODE TREE Group 0\n"}));
    EXPECT_EQ(root->mNode.mCalcFunc, Group_Calc);
}

TEST_F(NodeTree, NestedDumpIndentsAndIsOneShot)
{
    Group* g = group(1, root);
    synth(1000, g);
    Group* paused = group(2, root);
    synth(2000, paused);
    // The walk does not enter a paused group: its own line is printed, but synth 2000 inside it
    // does not appear.
    Node_SetRun(&paused->mNode, 0);
    synth(1001, root);

    Group_DumpTree(root);
    gLog.clear();
    runBlock();
    // Three spaces for each level below the group that was dumped, so synth 1000 in group 1 has
    // six.
    EXPECT_EQ(gLog, (std::vector<std::string>{"NODE TREE Group 0\n", "   1 group\n", "      1000 plain\n",
                                              "   2 group\n", "   1001 plain\n", "END NODE TREE Group 0\n"}));
    EXPECT_EQ(g->mNode.mCalcFunc, Group_Calc);

    gLog.clear();
    runBlock();
    EXPECT_TRUE(gLog.empty());

    // A paused group ignores the request.
    Group_DumpTree(paused);
    Group_Trace(paused);
    EXPECT_EQ(paused->mNode.mCalcFunc, Node_NullCalc);
}

TEST_F(NodeTree, DumpWithControlsShowsNamesValuesAndBuses)
{
    TestDef& def = ctlDef;
    Group* g = group(1, root);
    Graph* s = synth(1000, g, true, &def);
    synth(1001, g); // no controls: a plain line
    Graph_MapControl(s, 1, 5);
    Graph_MapAudioControl(s, 3, 3);

    Group_DumpTreeAndControls(root);
    gLog.clear();
    runBlock();
    // The name freq covers controls 0 and 1, printed as the value 440 and the bus c5. Control 2
    // has no name, so its 0.25 simply follows, and amp shows its audio bus a3.
    EXPECT_EQ(gLog, (std::vector<std::string>{"NODE TREE Group 0\n", "   1 group\n",
                                              "      1000 ctl\n        freq: 440 c5 0.25 amp: a3\n",
                                              "      1001 plain\n", "END NODE TREE Group 0\n"}));
}

TEST_F(NodeTree, TraceListsChildrenOnce)
{
    Group* g = group(1, root);
    synth(10, g);
    group(2, g);
    Group_Trace(g);
    gLog.clear();
    runBlock();
    EXPECT_EQ(gLog, (std::vector<std::string>{"TRACE Group 1\n", "   10 plain\n", "   2 group\n"}));
    EXPECT_EQ(g->mNode.mCalcFunc, Group_Calc);
    gLog.clear();
    runBlock();
    EXPECT_TRUE(gLog.empty());
}

TEST_F(NodeTree, OneShotCalcKeepsAFreeMarkSetDuringItsWalk)
{
    Group* g = group(1, root);
    Graph* s = synth(10, g);
    // Ends the parent while the parent's own walk is running, before the walk has put the group's
    // calc function back.
    s->mNode.mCalcFunc = [](Node* inNode) { Node_End(&inNode->mParent->mNode); };
    Group_Trace(g);
    runBlock();
    // A one-shot walk restores Group_Calc when it finishes, but only if nothing else was set
    // meanwhile. Otherwise this mark would be overwritten and the group never freed.
    EXPECT_EQ(g->mNode.mCalcFunc, Node_Delete);
    runBlock();
    EXPECT_FALSE(exists(1));
    EXPECT_FALSE(exists(10));
}

TEST_F(NodeTree, QueryAppendsTheSubtreeDepthFirst)
{
    Group* g = group(1, root);
    synth(1000, g);
    group(2, g);

    big_qxpacket packet;
    packet.adds("/q");
    // One for the comma and seven for the values: id and child count for each of the two groups,
    // and id, -1 and definition name for the synth.
    packet.maketags(1 + 7); // sized exactly, as the reply handler does
    Group_QueryTree(g, &packet);
    OscMsg m = parseOsc(std::string(packet.data(), packet.size()));
    EXPECT_EQ(m.tags, ",iiiisii");
    EXPECT_EQ(m.args, (std::vector<OscArg>{1, 2, 1000, -1, std::string("plain"), 2, 0}));

    int tags = 0;
    // Counts what lies below the given group and not the group itself: the root's own two tags are
    // not in the sum.
    Group_CountNodeTags(root, &tags);
    EXPECT_EQ(tags, 2 + 3 + 2); // group 1, synth 1000, group 2
}

TEST_F(NodeTree, QueryWithControlsNamesAndMapsThem)
{
    TestDef& def = ctlDef;
    Group* g = group(1, root);
    Graph* s = synth(1000, g, true, &def);
    Graph_MapControl(s, 1, 5);
    Graph_MapAudioControl(s, 3, 3);

    big_qxpacket packet;
    packet.adds("/q");
    // One for the comma, two for the group, four for the synth (id, -1, name, number of controls)
    // and two for each of its four controls.
    packet.maketags(1 + 14);
    Group_QueryTreeAndControls(g, &packet);
    OscMsg m = parseOsc(std::string(packet.data(), packet.size()));
    EXPECT_EQ(m.tags, ",iiiisisfisifss");
    // A control that starts a name is listed by it, and the others, 1 and 2 here, by index. A
    // mapped control gives its bus as a string in place of a value.
    EXPECT_EQ(m.args, (std::vector<OscArg>{1, 1, 1000, -1, std::string("ctl"), 4, std::string("freq"), 440.f, 1,
                                           std::string("c5"), 2, 0.25f, std::string("amp"), std::string("a3")}));

    // The count is added to what is passed in, so starting at 1 accounts for the queried group
    // itself.
    int nodes = 1, controls = 0;
    group(2, g);
    Group_CountNodeAndControlTags(root, &nodes, &controls);
    EXPECT_EQ(nodes, 1 + 3);
    // A name and a value for each of the four controls, and two more for the definition name and
    // the number of controls.
    EXPECT_EQ(controls, 2 * 4 + 2);
}

TEST_F(NodeTree, QueryThatDoesNotFitRaisesTheOverflowError)
{
    // 254 synths with 255-byte names need more than the 65,516 bytes.
    TestDef longName(std::string(255, 'n').c_str(), 0);
    // A row takes 8 bytes for two ints and 256 for the name with its terminator, so 254 rows need
    // 67,056 bytes. With the root that makes 255 nodes, still within the fixture's limit of 256.
    for (int32 id = 1000; id < 1254; ++id)
        synth(id, root, true, &longName);
    big_qxpacket packet;
    packet.adds("/q");
    // More than the 765 tags needed, so it is the values that overflow and not the tags.
    packet.maketags(1024);
    try {
        Group_QueryTree(root, &packet);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "buffer overflow");
    }
    // The synths name this definition, which ends with the test body.
    Group_DeleteAll(root);
}


// --- Trees as deep as the node limit allows ---

// 100,000 nested groups with a synth at the bottom, every walk on a thread
// with a small stack, as a device's callback thread may have: none of them
// may take stack per level.
class DeepNodeTree : public NodeTree {
protected:
    static constexpr int32 kDepth = 100000;

    // The spare 16 nodes leave room for the root and for the synth at the bottom.
    void SetUp() override { makeWorld(kDepth + 16, 64 * 1024); }

    // Runs inWork on a thread with a 64 KiB stack.
    template <class Work>
    static void onSmallStack(Work inWork)
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 65,536 bytes for 100,000 levels is less than one byte a level, so a walk that calls
        // itself for each group cannot get through.
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        // A lambda without captures converts to the plain function pointer that pthread_create
        // takes, so the work itself travels through the argument.
        auto body = [](void* inArg) -> void* {
            (*static_cast<Work*>(inArg))();
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&thread, &attr, body, &inWork), 0);
        // inWork lives in this frame and the thread uses it by address, so this must not return
        // before the thread has ended. Joining also makes the thread's results visible to the
        // checks that follow.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
    }

    // Groups 1 .. kDepth, each inside the one before; the synth in the last.
    Graph* build()
    {
        Group* parent = root;
        for (int32 id = 1; id <= kDepth; ++id) {
            Group* g = nullptr;
            // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
            // return the synth.
            EXPECT_EQ(Group_New(world, id, &g), kQXErr_None);
            Group_AddHead(parent, &g->mNode);
            parent = g;
        }
        deepest = parent;
        return synth(1000000, parent, true, &ctlDef);
    }

    Group* deepest = nullptr;
};

// Global because a calc function is a plain pointer and its lambda cannot capture.
int gDeepCalcs = 0;

TEST_F(DeepNodeTree, RendersDumpsQueriesSetsAndFreesWithoutStackPerLevel)
{
    Graph* s = build();
    s->mNode.mCalcFunc = [](Node*) { ++gDeepCalcs; };
    Group_DumpTree(root);
    gLog.clear();
    onSmallStack([&] {
        // The first block renders and prints, the second only renders. That gives two calcs of the
        // synth but a single dump.
        runBlock(); // renders and dumps in one walk
        runBlock();
    });
    EXPECT_EQ(gDeepCalcs, 2);
    // One line for each group, one for the synth, and the opening and closing lines.
    ASSERT_EQ(gLog.size(), size_t(kDepth) + 3);
    EXPECT_EQ(gLog.front(), "NODE TREE Group 0\n");
    EXPECT_EQ(gLog[1], "   1 group\n");
    EXPECT_EQ(gLog[64], std::string(3 * 64, ' ') + "64 group\n");
    // The synth sits 100,001 levels down but is indented by the 192 spaces of level 64.
    EXPECT_EQ(gLog[kDepth + 1], std::string(3 * 64, ' ') + "1000000 ctl\n") << "indents stop at 64 levels";
    EXPECT_EQ(gLog.back(), "END NODE TREE Group 0\n");
    EXPECT_EQ(deepest->mNode.mCalcFunc, Group_Calc) << "every level disarmed";
    EXPECT_EQ(world->hw->mWalkDepth, 0u);

    // The deepest group is armed first, yet group 1 prints first: the order comes from the walk
    // and not from the requests.
    Group_Trace(deepest);
    Group_Trace(reinterpret_cast<Group*>(World_GetNode(world, 1)));
    gLog.clear();
    onSmallStack([&] { runBlock(); });
    EXPECT_EQ(gLog, (std::vector<std::string>{"TRACE Group 1\n", "   2 group\n", "TRACE Group 100000\n",
                                              "   1000000 ctl\n"}));

    int nodeTags = 0, withControls = 1, controlTags = 0;
    onSmallStack([&] {
        Group_CountNodeTags(root, &nodeTags);
        Group_CountNodeAndControlTags(root, &withControls, &controlTags);
        Group_SetControl(root, 2, 7.f);
    });
    // Two tags for each of the 100,000 groups and three for the synth. The root's own two are left
    // out.
    EXPECT_EQ(nodeTags, 2 * kDepth + 3);
    EXPECT_EQ(withControls, 1 + kDepth + 1);
    EXPECT_EQ(controlTags, 2 * 4 + 2);
    EXPECT_EQ(s->mControls[2], 7.f);

    onSmallStack([&] { Group_DeepFreeGraphs(root); });
    EXPECT_FALSE(exists(1000000));
    EXPECT_TRUE(exists(kDepth));
    // The deep free took the synth and kept the groups, so a new one is put at the bottom for the
    // free of the whole chain to reach.
    synth(1000001, deepest);

    onSmallStack([&] { Node_Delete(World_GetNode(world, 1)); });
    EXPECT_FALSE(exists(1));
    EXPECT_FALSE(exists(kDepth));
    EXPECT_FALSE(exists(1000001));
    EXPECT_EQ(world->mNumGroups, 1u);
    EXPECT_TRUE(order(root).empty());
}

TEST_F(DeepNodeTree, QueryOfADeepTreeFailsAsTooLargeWithoutStackPerLevel)
{
    build();
    big_qxpacket packet;
    packet.adds("/q");
    // More tags than the rest of the packet holds the values of: the values
    // overflow it, as a reply of the whole tree would.
    packet.maketags(16000);
    bool overflow = false;
    onSmallStack([&] {
        // Caught inside the work: an exception that left the thread's function would end the whole
        // process.
        try {
            Group_QueryTree(root, &packet);
        } catch (const std::runtime_error&) {
            overflow = true;
        }
    });
    EXPECT_TRUE(overflow);
}

} // namespace

} // namespace node_tree_test
