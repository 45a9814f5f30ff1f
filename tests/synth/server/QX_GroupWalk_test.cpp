// The render's flat list against the tree walk it stands for: each scene is
// played twice on a fresh world, once through the world's render (the list)
// and once through the plain tree walk, and the two must agree bit for bit
// on every output sample, on every node's start, pause, resume and end in
// the order they happen, and on the tree left after each step. The synths
// read the bus they write, so any change in the order of execution shows in
// the sound.

#include "coreside/HostHeap.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include "QXgfWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace group_walk_test {

namespace {

constexpr int kBlock = 64;
constexpr int kOpAdd = 0;
constexpr int kOpMul = 2;

// bus = In(bus) * 0.5 + SinOsc(freq) * Line(1, 0, dur, done) * gain.
// Controls: 0 freq, 1 dur, 2 done, 3 bus, 4 gain.
qxgf::Def layerDef()
{
    qxgf::Def def("walk_layer");
    def.control(440.f, "freq");
    def.control(10.f, "dur");
    def.control(0.f, "done");
    def.control(0.f, "bus");
    def.control(0.25f, "gain");
    const int ctl = def.unit("Control", qxgf::kControl, {},
                             {qxgf::kControl, qxgf::kControl, qxgf::kControl, qxgf::kControl, qxgf::kControl});
    const int in = def.unit("In", qxgf::kAudio, {qxgf::U(ctl, 3)}, {qxgf::kAudio});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int line = def.unit("Line", qxgf::kAudio, {def.k(1.f), def.k(0.f), qxgf::U(ctl, 1), qxgf::U(ctl, 2)},
                              {qxgf::kAudio});
    const int tone = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(line)}, {qxgf::kAudio}, kOpMul);
    const int loud = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(tone), qxgf::U(ctl, 4)}, {qxgf::kAudio}, kOpMul);
    const int half = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(in), def.k(0.5f)}, {qxgf::kAudio}, kOpMul);
    const int sum = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(half), qxgf::U(loud)}, {qxgf::kAudio}, kOpAdd);
    def.unit("ReplaceOut", qxgf::kAudio, {qxgf::U(ctl, 3), qxgf::U(sum)}, {});
    return def;
}

// Acts on the node "target" from inside the render: Pause follows a gate
// that is 0 in the first block and rises after it (the target is paused,
// then resumed); Free frees the target once the same ramp turns positive.
// Controls: 0 target, 1 ramp time.
qxgf::Def nodeActorDef(const char* inName, const char* inUnit)
{
    qxgf::Def def(inName);
    def.control(0.f, "target");
    def.control(0.002f, "ramp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int gate = def.unit("Line", qxgf::kControl, {def.k(0.f), def.k(1.f), qxgf::U(ctl, 1), def.k(0.f)},
                              {qxgf::kControl});
    def.unit(inUnit, qxgf::kControl, {qxgf::U(gate), qxgf::U(ctl, 0)}, {qxgf::kControl});
    return def;
}

// What a scene records: every output sample's bits, every state message
// (id and state) in order, and the tree after each step.
std::vector<uint32_t>* gRecord = nullptr;

void recordState(Node* inNode, int32 inState)
{
    if (gRecord) {
        gRecord->push_back(0xEEEE0000u | static_cast<uint32_t>(inState));
        gRecord->push_back(static_cast<uint32_t>(inNode->mID));
    }
}

class Scene {
public:
    Scene(bool inUseList, std::vector<uint32_t>& outRecord) : mUseList(inUseList), mRecord(outRecord)
    {
        if (void* probe = corvantine_heap_alloc(16))
            corvantine_heap_free(probe);
        else
            corvantine_heap_init(size_t(256) << 20);
        WorldOptions options;
        options.mBufLength = kBlock;
        options.mPreferredSampleRate = 48000;
        options.mRealTimeMemorySize = 16 * 1024;
        options.mMaxNodes = 1024;
        options.mMaxWireBufs = 64;
        options.mMaxGraphDefs = 16;
        options.mNumBuffers = 4;
        options.mNumRGens = 4;
        options.mNumAudioBusChannels = 16;
        options.mNumInputBusChannels = 0;
        options.mNumOutputBusChannels = 2;
        options.mNumControlBusChannels = 16;
        mWorld = World_New(&options);
        if (!mWorld)
            throw std::runtime_error("World_New failed");
        World_SetSampleRate(mWorld, 48000);
        World_Start(mWorld);
        const std::string blob = qxgf::file(
            {layerDef(), nodeActorDef("walk_pauser", "Pause"), nodeActorDef("walk_freer", "Free")});
        std::string error;
        GraphDef* defs = GraphDef_Recv(mWorld, blob.data(), blob.size(), nullptr, &error);
        if (!defs)
            throw std::runtime_error("definitions refused: " + error);
        GraphDef_Define(mWorld, defs);
        mSavedMirror = gNodeTreeMirror;
        gNodeTreeMirror = &recordState;
        gRecord = &mRecord;
    }
    ~Scene()
    {
        gRecord = nullptr;
        gNodeTreeMirror = mSavedMirror;
        World_Cleanup(mWorld, false);
    }

    World* world() { return mWorld; }
    Node* node(int32 inID) { return World_GetNode(mWorld, inID); }
    Group* group(int32 inID) { return reinterpret_cast<Group*>(node(inID)); }

    // A synth of inDef at the tail of group inParent, with (control, value) pairs.
    Node* synth(const char* inDef, int32 inID, int32 inParent, std::vector<std::pair<uint32, float>> inControls = {})
    {
        int32 name[kQXNodeDefNameLen] = {};
        std::strncpy(reinterpret_cast<char*>(name), inDef, sizeof(name) - 1);
        GraphDef* def = World_GetGraphDef(mWorld, name);
        qx_msg_iter args(0, nullptr);
        Graph* graph = nullptr;
        if (!def || Graph_New(mWorld, def, inID, &args, &graph, true) != 0 || !graph)
            throw std::runtime_error("Graph_New failed");
        for (const auto& [index, value] : inControls)
            Graph_SetControl(graph, index, value);
        Group_AddTail(group(inParent), &graph->mNode);
        Node_StateMsg(&graph->mNode, kNode_Go);
        return &graph->mNode;
    }
    // A layer on inBus at frequency inFreq that lasts inDur seconds, then does inDone.
    Node* layer(int32 inID, int32 inParent, float inFreq, int32 inBus = 0, float inDur = 10.f, int32 inDone = 0)
    {
        return synth("walk_layer", inID, inParent,
                     {{0, inFreq}, {1, inDur}, {2, float(inDone)}, {3, float(inBus)}, {4, 0.2f + inFreq * 1e-4f}});
    }
    Node* newGroup(int32 inID, int32 inParent)
    {
        Group* g = nullptr;
        if (Group_New(mWorld, inID, &g) != 0)
            throw std::runtime_error("Group_New failed");
        Group_AddTail(group(inParent), &g->mNode);
        Node_StateMsg(&g->mNode, kNode_Go);
        return &g->mNode;
    }

    void render(int inBlocks)
    {
        for (int b = 0; b < inBlocks; ++b) {
            EngineCore_BeginBlock(mWorld);
            if (mUseList) {
                EngineCore_RunBlock(mWorld, 0);
            } else {
                mWorld->mSampleOffset = 0;
                mWorld->mSubsampleOffset = 0.f;
                Group* top = mWorld->mTopGroup;
                if (top->mNode.mCalcFunc == &Group_Calc)
                    GroupWalk_Run(top, kGroupWalkRun);
                else
                    top->mNode.mCalcFunc(&top->mNode);
            }
            EngineCore_FlushNotifications(mWorld);
            for (int i = 0; i < 2 * kBlock; ++i) {
                uint32_t bits;
                std::memcpy(&bits, &mWorld->mAudioBus[i], 4);
                mRecord.push_back(bits);
            }
        }
        recordTree();
        if (mUseList)
            mListUsed = mListUsed || mWorld->hw->mCalcListValid;
    }

    bool listUsed() const { return mListUsed; }

private:
    // Every node in tree order with its parent and whether it runs.
    void recordTree()
    {
        Group* top = mWorld->mTopGroup;
        mRecord.push_back(0xAAAA0000u);
        for (Node* n = top->mHead; n; n = GroupWalk_Next(n, top)) {
            mRecord.push_back(static_cast<uint32_t>(n->mID));
            mRecord.push_back(static_cast<uint32_t>(n->mParent->mNode.mID));
            mRecord.push_back(n->mCalcFunc == &Node_NullCalc ? 1u : n->mCalcFunc == &Node_Delete ? 2u : 0u);
        }
    }

    bool mUseList;
    bool mListUsed = false;
    std::vector<uint32_t>& mRecord;
    World* mWorld = nullptr;
    NodeTreeMirrorFunc mSavedMirror = nullptr;
};

using Script = std::function<void(Scene&)>;

// Plays inScript through the list and through the tree walk.
void expectSameAsTreeWalk(const Script& inScript)
{
    std::vector<uint32_t> viaList, viaWalk;
    bool listUsed = false;
    {
        Scene scene(true, viaList);
        inScript(scene);
        listUsed = scene.listUsed();
    }
    {
        Scene scene(false, viaWalk);
        inScript(scene);
    }
    EXPECT_TRUE(listUsed) << "the render never ran through its list";
    ASSERT_EQ(viaList.size(), viaWalk.size());
    for (size_t i = 0; i < viaList.size(); ++i)
        ASSERT_EQ(viaList[i], viaWalk[i]) << "first difference at record word " << i;
}

// Two groups of layers, one nested group and a synth at the root: the tree
// every command scene starts from.
void buildTree(Scene& s)
{
    s.newGroup(100, 0);
    for (int i = 0; i < 6; ++i)
        s.layer(1000 + i, 100, 200.f + 37.f * float(i));
    s.newGroup(200, 0);
    s.layer(1010, 200, 330.f, 1);
    s.newGroup(210, 200);
    s.layer(1020, 210, 550.f, 1);
    s.layer(1021, 210, 610.f, 0);
    s.layer(1030, 0, 720.f, 0);
    s.render(3);
}

TEST(CalcList, FollowsTheTreeThroughEveryCommandThatChangesIt)
{
    const struct {
        const char* name;
        Script script;
    } cases[] = {
        {"moves",
         [](Scene& s) {
             buildTree(s);
             Node_AddBefore(s.node(1003), s.node(1000));
             s.render(2);
             Node_AddAfter(s.node(210), s.node(1030)); // a group moved to another parent
             Group_AddHead(s.group(210), s.node(1005));
             s.render(2);
             Group_AddTail(s.group(100), s.node(200));
             Node_AddBefore(s.node(1030), s.node(1001));
             s.render(2);
             Node_Replace(s.layer(1040, 0, 880.f), s.node(1002));
             s.render(2);
         }},
        {"pause and run",
         [](Scene& s) {
             buildTree(s);
             Node_SetRun(s.node(210), 0);
             Node_SetRun(s.node(1001), 0);
             s.render(2);
             Node_SetRun(s.node(210), 1);
             Node_SetRun(s.node(100), 0);
             s.render(2);
             Node_SetRun(s.node(100), 1);
             Node_SetRun(s.node(1001), 1);
             s.render(2);
         }},
        {"new and free",
         [](Scene& s) {
             buildTree(s);
             s.layer(1050, 210, 990.f);
             s.newGroup(220, 100);
             s.layer(1051, 220, 1100.f);
             Node_Delete(s.node(1004));
             s.render(2);
             Node_End(s.node(1000));
             Node_End(s.node(200));
             s.render(2);
             Group_DeepFreeGraphs(s.group(100));
             s.render(2);
             Group_DeleteAll(s.group(0));
             s.render(2);
         }},
        {"deep tree",
         [](Scene& s) {
             s.newGroup(2, 0);
             int32 parent = 2;
             for (int32 level = 0; level < 300; ++level) {
                 s.newGroup(3 + level, parent);
                 parent = 3 + level;
                 if (level % 50 == 0)
                     s.layer(5000 + level, parent, 150.f + float(level));
             }
             s.layer(4999, 0, 260.f);
             s.render(2);
             Node_SetRun(s.node(150), 0);
             s.render(2);
             Node_SetRun(s.node(150), 1);
             Group_DeleteAll(s.group(120));
             s.render(2);
             Node_Delete(s.node(60));
             s.render(2);
         }},
        {"pause and free from inside the render",
         [](Scene& s) {
             buildTree(s);
             // Earlier synths pause and resume a later group, and free a
             // later synth and a later group, while the block runs.
             Node* pauser = s.synth("walk_pauser", 1100, 0, {{0, 200.f}});
             Group_AddHead(s.group(0), pauser);
             Node* freer = s.synth("walk_freer", 1101, 100, {{0, 1030.f}});
             Group_AddHead(s.group(100), freer);
             s.render(3);
             s.synth("walk_freer", 1102, 0, {{0, 210.f}});
             Group_AddHead(s.group(0), s.node(1102));
             s.render(3);
         }},
        {"pause and free synths from inside the render",
         [](Scene& s) {
             buildTree(s);
             // The list runs these synths without reading their nodes: a
             // pause or an end from an earlier synth must still stop them
             // in the very block, and a resume bring them back.
             Node* pauser = s.synth("walk_pauser", 1100, 0, {{0, 1003.f}});
             Group_AddHead(s.group(0), pauser);
             s.synth("walk_freer", 1101, 100, {{0, 1021.f}});
             Node_AddAfter(s.node(1101), s.node(1001));
             s.synth("walk_freer", 1102, 0, {{0, 1000.f}}); // a synth the block has already run
             s.render(4);
         }},
        {"traces and mappings",
         [](Scene& s) {
             buildTree(s);
             s.world()->mControlBus[3] = 0.125f;
             Graph_Trace(reinterpret_cast<Graph*>(s.node(1002)));
             Graph_MapControl(reinterpret_cast<Graph*>(s.node(1001)), 4, 3);
             Graph_MapAudioControl(reinterpret_cast<Graph*>(s.node(1020)), 4, 0);
             s.render(2);
             Graph_SetControl(reinterpret_cast<Graph*>(s.node(1001)), 4, 0.3f);
             Graph_MapControl(reinterpret_cast<Graph*>(s.node(1020)), 4, static_cast<uint32>(-1));
             Node_SetRun(s.node(1004), 0);
             s.render(2);
             Node_SetRun(s.node(1004), 1);
             s.render(2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameAsTreeWalk(c.script);
    }
}

// Each done action fires in the middle of a row: a synth before it, a
// group of two before it, the synth itself, a group of two after it and a
// synth after it, all inside one group, with a synth outside it behind.
TEST(CalcList, FollowsTheTreeWhenDoneActionsFreeOrPauseNodesWhileTheBlockRuns)
{
    const float dur = 2.5f * kBlock / 48000.f; // ends in the third block
    for (int done = 1; done <= 15; ++done) {
        SCOPED_TRACE("done action " + std::to_string(done));
        expectSameAsTreeWalk([&](Scene& s) {
            s.newGroup(100, 0);
            s.layer(1000, 100, 210.f);
            s.newGroup(110, 100);
            s.layer(1110, 110, 320.f);
            s.layer(1111, 110, 430.f);
            s.layer(1001, 100, 540.f, 0, dur, done);
            s.newGroup(120, 100);
            s.layer(1120, 120, 650.f);
            s.layer(1121, 120, 760.f);
            s.layer(1002, 100, 870.f);
            s.layer(1003, 0, 980.f);
            if (done == 15)
                Node_SetRun(s.node(120), 0); // resumed by the done action
            s.render(5);
        });
    }
}

// Two synths that free themselves and their neighbours in the same block,
// and a whole row ended at once.
TEST(CalcList, FollowsTheTreeWhenSeveralSynthsEndInOneBlock)
{
    const float dur = 1.5f * kBlock / 48000.f;
    expectSameAsTreeWalk([&](Scene& s) {
        for (int i = 0; i < 12; ++i)
            s.layer(1000 + i, 0, 100.f + 50.f * float(i), 0, i % 3 == 1 ? dur : 10.f, i % 3 == 1 ? 4 : 0);
        s.newGroup(100, 0);
        for (int i = 0; i < 4; ++i)
            s.layer(1100 + i, 100, 900.f + 25.f * float(i), 1, dur, i == 2 ? 13 : 2);
        s.render(4);
    });
}

} // namespace

} // namespace group_walk_test
