// The world's per-block entry points and the figures it publishes into the
// native statistics block of the engine layout.

#include "synth/server/QX_WorldImpl.h"

#include "layout/CorvLayout.h"
#include "synth/server/QX_Group.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Notifications.h"
#include "synth/server/QX_Packet.h"
#include "QX_SndBuf.h"

#include <atomic>
#include <cstring>

namespace qx_world_block_file {
namespace {

native_stats* nativeStats()
{
    uint8_t* base = get_shared_memory_base();
    return base ? CorvLayout_Region<native_stats>(base, NATIVE_STATS_START) : nullptr;
}

// Readers in other processes take each word as a snapshot; a relaxed atomic
// store keeps the word whole without ordering anything.
inline void publish(uint32_t& ioWord, uint32_t inValue)
{
    std::atomic_ref<uint32_t>(ioWord).store(inValue, std::memory_order_relaxed);
}

// Every client gets "/fail" "/notify" "notifications lost" and the count,
// once the ring has room for all the copies; until then the count grows.
void tellLostNotifications(World* inWorld, int64 inRoom)
{
    HiddenWorld* hw = inWorld->hw;
    constexpr int32 kFailBytes = 48; // "/fail", ",ssi", "/notify", the text, the count
    if (static_cast<int64>(hw->mUsers->size()) * NotificationFootprint(kFailBytes) > inRoom)
        return;
    const uint32 lost = hw->mNotificationsLost;
    hw->mNotificationsLost = 0;
    qx_log("%u notification(s) lost: the notification queue was full; every client is told with "
           "\"/fail\" \"/notify\"",
           lost);
    for (const ReplyAddress& user : *hw->mUsers) {
        ReplyAddress to = user;
        SendFailureWithIntValue(&to, "/notify", "notifications lost", lost);
    }
}

// Which of the three queues holds the earliest record (0 triggers, 1 node
// replies, 2 node states), with its posting sequence and bytes; -1 when none
// waits.
int earliestWaiting(const HiddenWorld* hw, uint32& outSeq, int32& outBytes)
{
    uint32 seq[3];
    int32 bytes[3];
    const bool waits[3] = {hw->mTriggers.Peek(seq[0], bytes[0]), hw->mNodeMsgs.Peek(seq[1], bytes[1]),
                           hw->mNodeEnds.Peek(seq[2], bytes[2])};
    int next = -1;
    for (int q = 0; q < 3; ++q) {
        // The sequence wraps: the earlier of two is the one the other is ahead of.
        if (waits[q] && (next < 0 || static_cast<int32>(seq[q] - seq[next]) < 0))
            next = q;
    }
    if (next >= 0) {
        outSeq = seq[next];
        outBytes = bytes[next];
    }
    return next;
}

// The three queues as one, in the order their records were posted, while the
// ring has room for every copy of the next one. What does not fit stops the
// flush: a later record must not pass it.
void performInOrder(HiddenWorld* hw, int64& ioRoom, int64 inCopies)
{
    for (;;) {
        uint32 seq;
        int32 bytes;
        const int next = earliestWaiting(hw, seq, bytes);
        if (next < 0)
            return;
        const int64 need = inCopies * NotificationFootprint(bytes);
        if (need > ioRoom)
            return;
        ioRoom -= need;
        switch (next) {
        case 0: hw->mTriggers.PerformNext(); break;
        case 1: hw->mNodeMsgs.PerformNext(); break;
        default: hw->mNodeEnds.PerformNext(); break;
        }
    }
}

void answerSync(ReplyAddress& inReply, int32 inID)
{
    small_qxpacket packet;
    packet.adds("/synced");
    packet.maketags(2);
    packet.addtag('i');
    packet.addi(inID);
    if (inReply.mReplyFunc)
        SendReply(&inReply, packet.data(), static_cast<int>(packet.size()));
}

void answerOldestHeldSync(HiddenWorld* hw)
{
    HeldSync& oldest = hw->mHeldSyncs[hw->mHeldSyncFirst];
    answerSync(oldest.mReply, oldest.mID);
    hw->mHeldSyncFirst = (hw->mHeldSyncFirst + 1) % kHeldSyncs;
    --hw->mHeldSyncCount;
}

// The held "/sync"s, oldest first, whose notifications have all gone out.
void answerHeldSyncs(HiddenWorld* hw)
{
    uint32 earliest = 0;
    int32 bytes;
    const bool waiting = hw->mHeldSyncCount > 0 && earliestWaiting(hw, earliest, bytes) >= 0;
    while (hw->mHeldSyncCount > 0) {
        if (waiting && static_cast<int32>(earliest - hw->mHeldSyncs[hw->mHeldSyncFirst].mMark) < 0)
            return;
        answerOldestHeldSync(hw);
    }
}

} // namespace
} // namespace qx_world_block_file

extern "C" {

void EngineCore_BeginBlock(World* inWorld)
{
    const size_t outputSamples = size_t(inWorld->mNumOutputs) * size_t(inWorld->mBufLength);
    if (inWorld->mAudioBus && outputSamples)
        std::memset(inWorld->mAudioBus, 0, outputSamples * sizeof(float));
    inWorld->mBufCounter += 1;
    World_DeliverCarriedTails(inWorld);
}

void EngineCore_RunBlock(World* inWorld, uint32 activeInputChannels)
{
    inWorld->mSampleOffset = 0;
    inWorld->mSubsampleOffset = 0.f;
    if (activeInputChannels > 0 && inWorld->mAudioBusTouched) {
        const uint32 n = activeInputChannels < inWorld->mNumInputs ? activeInputChannels : inWorld->mNumInputs;
        int32* touched = inWorld->mAudioBusTouched + inWorld->mNumOutputs;
        const int32 counter = inWorld->mBufCounter;
        for (uint32 i = 0; i < n; ++i)
            touched[i] = counter;
    }
    World_Run(inWorld);
}

void EngineCore_FlushNotifications(World* inWorld)
{
    if (!inWorld || !inWorld->hw)
        return;
    HiddenWorld* hw = inWorld->hw;
    const int64 copies = hw->mUsers ? static_cast<int64>(hw->mUsers->size()) : 0;
    int64 room = gNotificationRoom && copies > 0 ? gNotificationRoom() : INT64_MAX;
    qx_world_block_file::performInOrder(hw, room, copies);
    if (hw->mNotificationsLost != 0) {
        if (copies == 0)
            hw->mNotificationsLost = 0; // nobody to tell: nobody missed them
        else
            qx_world_block_file::tellLostNotifications(inWorld, room);
    }
    qx_world_block_file::answerHeldSyncs(hw);
}

void EngineCore_AnswerSync(World* inWorld, ReplyAddress* inReply, int32 inID)
{
    EngineCore_FlushNotifications(inWorld);
    HiddenWorld* hw = inWorld ? inWorld->hw : nullptr;
    uint32 earliest;
    int32 bytes;
    // Behind a sync still held, or notifications the ring had no room for.
    if (!hw || (hw->mHeldSyncCount == 0 && qx_world_block_file::earliestWaiting(hw, earliest, bytes) < 0)) {
        qx_world_block_file::answerSync(*inReply, inID);
        return;
    }
    // Held syncs are answered in the order they came: with no room for
    // another, the oldest goes before its notifications rather than a
    // newer one before it.
    if (hw->mHeldSyncCount == kHeldSyncs)
        qx_world_block_file::answerOldestHeldSync(hw);
    hw->mHeldSyncs[(hw->mHeldSyncFirst + hw->mHeldSyncCount) % kHeldSyncs] = {*inReply, inID, hw->mNotificationSeq};
    ++hw->mHeldSyncCount;
}

void World_Run(World* inWorld)
{
    if (!inWorld) {
        qx_log("ERROR: World_Run called with null World");
        return;
    }
    Group* top = inWorld->mTopGroup;
    if (!top) {
        qx_log("ERROR: World_Run: mTopGroup is null");
        return;
    }
    NodeCalcFunc calc = top->mNode.mCalcFunc;
    if (!calc) {
        qx_log("ERROR: World_Run: TopGroup has null mCalcFunc");
        return;
    }
    calc(&top->mNode);
}

void World_UpdateNativeStats(World* inWorld)
{
    if (!inWorld || !inWorld->hw)
        return;
    native_stats* stats = qx_world_block_file::nativeStats();
    if (!stats)
        return;

    const GrafDefTable* defs = inWorld->hw->mGraphDefLib;
    const uint32 numDefs = defs ? static_cast<uint32>(defs->mNumItems) : 0;

    uint32 buffers = 0;
    uint64 samples = 0;
    if (const SndBuf* bufs = inWorld->mSndBufs) {
        for (uint32 i = 0; i < inWorld->mNumSndBufs; ++i) {
            if (bufs[i].data && bufs[i].samples > 0) {
                ++buffers;
                samples += static_cast<uint64>(bufs[i].samples);
            }
        }
    }
    qx_world_block_file::publish(stats->synthdefs, numDefs);
    qx_world_block_file::publish(stats->buffers, buffers);
    qx_world_block_file::publish(stats->buffer_bytes, static_cast<uint32>(samples * 4));
}

void World_PublishAudioLoad(uint32 cpuAvgCenti, uint32 cpuPeakCenti, uint32 callbackOverruns)
{
    native_stats* stats = qx_world_block_file::nativeStats();
    if (!stats)
        return;
    qx_world_block_file::publish(stats->cpu_load_avg_centi, cpuAvgCenti);
    qx_world_block_file::publish(stats->cpu_load_peak_centi, cpuPeakCenti);
    qx_world_block_file::publish(stats->callback_overruns, callbackOverruns);
}

void World_PublishNrtBlocking(uint32 maxPassUs, uint32 recentWorstUs, uint32 inFlightUs)
{
    native_stats* stats = qx_world_block_file::nativeStats();
    if (!stats)
        return;
    qx_world_block_file::publish(stats->nrt_max_pass_us, maxPassUs);
    qx_world_block_file::publish(stats->nrt_in_flight_us, inFlightUs);
    qx_world_block_file::publish(stats->nrt_recent_worst_us, recentWorstUs);
}

} // extern "C"
