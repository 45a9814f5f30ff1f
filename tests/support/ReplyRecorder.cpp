/*
 * Runs each test against a small world of its own and gathers what leaves it in three lists: log
 * lines, the caller's packets and the client's packets. Outgoing packets all reach record(), which
 * picks the list by the address's tag, and the fixture's readers then take them out. The lists are
 * shared by the whole process, so SetUp() empties them and only one fixture can be live at a time.
 */
#include "ReplyRecorder.h"

#include "coreside/HostHeap.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "QX_Node.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::vector<std::string> gLog;
std::vector<std::string> gCallerPackets;
std::vector<std::string> gClientPackets;

int captureLog(const char* inFmt, va_list inArgs)
{
    // A line longer than 2047 characters is stored cut short, though the returned count is that of
    // the full text.
    char buf[2048];
    const int n = std::vsnprintf(buf, sizeof buf, inFmt, inArgs);
    gLog.emplace_back(buf);
    return n;
}

// Only the addresses of these two matter, as marks that tell the recipients apart; their values
// are never read.
int kCallerTag;
int kClientTag;

void record(ReplyAddress* inAddr, char* inBuf, int inSize)
{
    auto& to = inAddr->mReplyData == &kCallerTag ? gCallerPackets : gClientPackets;
    // The explicit size keeps the zero bytes that OSC padding and numbers contain.
    to.emplace_back(inBuf, static_cast<size_t>(inSize));
}

std::vector<osc_test::Parsed> parseAll(std::vector<std::string>& ioPackets)
{
    std::vector<osc_test::Parsed> out;
    for (const std::string& p : ioPackets) {
        out.push_back(osc_test::parse(p));
        // A malformed packet fails the test but stays in the result, so the positions of the
        // others do not shift.
        EXPECT_TRUE(out.back().ok) << "malformed packet " << out.back().address;
    }
    // Emptying the list makes the next call return only newer packets.
    ioPackets.clear();
    return out;
}

} // namespace

void CommandWorld::SetUp()
{
    gLog.clear();
    gCallerPackets.clear();
    gClientPackets.clear();
    qx_log_set_sink(&captureLog);
    // The heap comes up before the world and goes down after it, so that memory the world holds
    // from it is still valid during cleanup.
    corvantine_heap_init(size_t(16) << 20);

    WorldOptions options;
    options.mNumBuffers = 8;
    options.mMaxNodes = 256;
    options.mMaxGraphDefs = 32;
    options.mMaxWireBufs = 16;
    options.mNumAudioBusChannels = 16;
    options.mNumInputBusChannels = 2;
    options.mNumOutputBusChannels = 2;
    // This count and backgroundStages are read once here, so a derived fixture has to set them
    // before this SetUp() runs, for instance in its constructor.
    options.mNumControlBusChannels = numControlBuses;
    options.mBufLength = 64;
    options.mRealTimeMemorySize = 2048;
    options.mNumRGens = 4;
    options.mBackgroundStages = backgroundStages;
    world = World_New(&options);
    ASSERT_NE(world, nullptr);
    World_SetSampleRate(world, 48000.0);

    caller.mReplyFunc = &record;
    caller.mReplyData = &kCallerTag;
    caller.mPort = 1;
    client.mReplyFunc = &record;
    client.mReplyData = &kClientTag;
    client.mPort = 2;
    // Only client is registered here; caller is left out, so that its list holds the answers to
    // its own commands.
    world->hw->mUsers->insert(client);
    // Drops what starting the world logged, so that logged() sees only lines from the test itself.
    gLog.clear();
}

void CommandWorld::TearDown()
{
    World_Cleanup(world, false);
    corvantine_heap_destroy();
    qx_log_set_sink(nullptr);
}

int CommandWorld::sendBytes(std::string inBytes)
{
    // The by-value parameter gives the dispatcher a writable buffer apart from the sender's
    // string.
    return PerformOSCMessage(world, static_cast<int>(inBytes.size()), inBytes.data(), &caller);
}

void CommandWorld::sendBundle(std::string inBytes)
{
    // The packet points into inBytes, which lives until this function returns.
    OSC_Packet packet{inBytes.data(), static_cast<int32>(inBytes.size()), true, caller};
    PerformOSCBundle(world, &packet);
}

std::vector<osc_test::Parsed> CommandWorld::replies()
{
    return parseAll(gCallerPackets);
}

std::vector<std::string> CommandWorld::rawReplies()
{
    std::vector<std::string> out;
    // Takes the same packets replies() would, so whichever is called first leaves none for the
    // other.
    out.swap(gCallerPackets);
    return out;
}

std::vector<osc_test::Parsed> CommandWorld::notifications()
{
    EngineCore_FlushNotifications(world);
    return parseAll(gClientPackets);
}

bool CommandWorld::logged(const std::string& inText) const
{
    // Searches line by line, so text split over two log calls is not found, and an empty text
    // matches once anything was logged.
    for (const std::string& line : gLog)
        if (line.find(inText) != std::string::npos)
            return true;
    return false;
}

const std::vector<std::string>& CommandWorld::log() const
{
    return gLog;
}

void CommandWorld::clearLog()
{
    gLog.clear();
}

void CommandWorld::define(const std::vector<qxgf::Def>& inDefs)
{
    const std::string blob = qxgf::file(inDefs);
    std::string error;
    GraphDef* list = GraphDef_Recv(world, blob.data(), blob.size(), nullptr, &error);
    // A failure here leaves this helper only; the calling test carries on without the definitions.
    ASSERT_NE(list, nullptr) << error;
    GraphDef_Define(world, list);
}

Node* CommandWorld::node(int inID) const
{
    return World_GetNode(world, inID);
}

Group* CommandWorld::group(int inID) const
{
    return World_GetGroup(world, inID);
}

Graph* CommandWorld::synth(int inID) const
{
    return World_GetGraph(world, inID);
}

std::vector<int> CommandWorld::children(int inGroupID) const
{
    std::vector<int> ids;
    Group* g = group(inGroupID);
    if (!g) {
        // The failure tells a missing group from an empty one, since both return an empty list.
        ADD_FAILURE() << "no group " << inGroupID;
        return ids;
    }
    Node* prev = nullptr;
    for (Node* n = g->mHead; n; n = n->mNext) {
        EXPECT_EQ(n->mPrev, prev) << "back link of " << n->mID;
        EXPECT_EQ(n->mParent, g) << "parent of " << n->mID;
        ids.push_back(n->mID);
        prev = n;
    }
    // The last node visited has to be the tail; for an empty group both are null.
    EXPECT_EQ(g->mTail, prev);
    return ids;
}

int CommandWorld::parentOf(int inID) const
{
    Node* n = node(inID);
    return n && n->mParent ? n->mParent->mNode.mID : -1;
}
