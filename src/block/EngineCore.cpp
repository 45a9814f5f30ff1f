/*
 * Creates, destroys and rebuilds the engine's world on top of the layout region. A bring-up binds
 * the layout, resets the rings and the published state, turns the option words into world options,
 * creates the world and then sets the block timing. Destruction first saves the notification
 * clients and the quit state, which a rebuild puts back into the new world. These functions share
 * g_world, the saved state and the layout without taking a lock, so they must not overlap each
 * other or a running block.
 */
#include "block/EngineCore.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "block/BlockProcessor.h"
#include "layout/CorvLayout.h"
#include "log/EngineLog.h"
#include "coreside/HostHeap.h"
#include "block/NodeTreeMirror.h"
#include "lanes/ReplyRing.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_Notifications.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"
#include "lanes/CoreRings.h"
#include "block/CoreEntry.h"
#include "block/EngineScheduler.h"

namespace engine_core_file {
namespace {

// 64 MiB, handed to the host heap at each bring-up before the world is created.
constexpr size_t kHostHeapBytes = size_t{64} << 20;
constexpr uint32_t kVersionMajor = 0, kVersionMinor = 71, kVersionPatch = 0;
constexpr double kTwoPow32 = 4294967296.0;

struct SavedClient {
    uint32_t token;
    int32_t clientId;
};
// Filled by capture_notify_clients while the old world still exists, emptied once restored or at
// teardown.
std::vector<SavedClient> g_saved_clients;
// A "/quit" the destroyed world had taken: the rebuilt world is as
// terminating as the one it replaces, or a switch would undo the quit.
bool g_saved_terminating = false;

void reset_metrics(PerformanceMetrics& m) {
    for (std::atomic<uint32_t>* w :
         {&m.process_count, &m.messages_processed, &m.messages_dropped, &m.scheduler_queue_depth,
          &m.scheduler_queue_max, &m.scheduler_queue_dropped, &m.messages_sequence_gaps,
          &m.scheduler_lates, &m.scheduler_last_late_tick})
        w->store(0, std::memory_order_relaxed);
    m.scheduler_max_late_ms.store(0, std::memory_order_relaxed);
    m.scheduler_last_late_ms.store(0, std::memory_order_relaxed);
}

// The fill sets every 32-bit word to -1, so the three header counters must be stored as zero
// afterwards or they would read 4294967295.
void reset_node_mirror(uint8_t* base) {
    std::memset(base + NODE_TREE_START, 0xFF, NODE_TREE_SIZE);
    NodeTreeHeader* h = NodeTree_HeaderAt(base);
    h->node_count.store(0, std::memory_order_relaxed);
    h->version.store(0, std::memory_order_relaxed);
    h->dropped_count.store(0, std::memory_order_relaxed);
    NodeTree_InitIndices();
    cv_log("[NodeTree] Initialized at offset %u, size %u bytes", NODE_TREE_START, NODE_TREE_SIZE);
}

void reset_taps_and_scope(uint8_t* base, double sampleRate) {
    std::memset(base + SHM_AUDIO_START, 0, SHM_AUDIO_SIZE);
    g_shm_audio_buffers = CorvLayout_Region<shm_audio_buffer>(base, SHM_AUDIO_START);
    shm_audio_buffer& master = g_shm_audio_buffers[SHM_AUDIO_MASTER_SLOT];
    master.channels = 2;
    master.capacity_frames = SHM_AUDIO_CAPACITY_FRAMES;
    // The range check comes before the cast because a negative, NaN or too large rate has no
    // defined 32-bit conversion; such a rate is published as 0.
    master.sample_rate = sampleRate > 0.0 && sampleRate < kTwoPow32 ? static_cast<uint32_t>(sampleRate) : 0;

    std::memset(base + SHM_SCOPE_START, 0, SHM_SCOPE_SIZE);
    uint32_t* scope = CorvLayout_Region<uint32_t>(base, SHM_SCOPE_START);
    scope[0] = SHM_SCOPE_MAX;
    scope[1] = 0;
    scope[2] = SHM_SCOPE_RING_FRAMES;
    scope[3] = 0;
}

// Reads back the words that cv_init stored; settings that have no word, or whose word is not
// consulted here, get fixed values.
WorldOptions options_from_words(uint8_t* base, double sampleRate) {
    const uint32_t* w = CorvLayout_Region<uint32_t>(base, WORLD_OPTIONS_START);
    using namespace tavomir;
    WorldOptions o;
    o.mPassword = nullptr;
    o.mMaxLogins = 64;
    o.mNumSharedControls = 0;
    o.mSharedControls = nullptr;
    o.mRealTime = false;
    o.mMemoryLocking = false;
    o.mSafetyClipThreshold = 1.26f;
    o.mPreferredHardwareBufferFrameSize = 0;
    o.mRendezvous = true;
    // Large staged commands prepare on the world's worker, not in the render.
    o.mBackgroundStages = true;
    o.mUGensPluginPath = nullptr;
    o.mRestrictedPath = nullptr;
    o.mNumBuffers = w[kNumBuffers];
    o.mMaxNodes = w[kMaxNodes];
    o.mMaxGraphDefs = w[kMaxGraphDefs];
    o.mMaxWireBufs = w[kMaxWireBufs];
    o.mNumAudioBusChannels = w[kNumAudioBusChannels];
    o.mNumInputBusChannels = w[kNumInputBusChannels];
    o.mNumOutputBusChannels = w[kNumOutputBusChannels];
    o.mNumControlBusChannels = w[kNumControlBusChannels];
    o.mBufLength = w[kBufLength];
    o.mRealTimeMemorySize = w[kRealTimeMemorySize];
    o.mNumRGens = w[kNumRGens];
    o.mLoadGraphDefs = w[kLoadGraphDefs];
    // The word is unsigned, so the cast brings a negative verbosity back: 0xFFFFFFFF becomes -1.
    o.mVerbosity = static_cast<int32_t>(w[kVerbosity]);
    const uint32_t rate = sampleRate > 0.0 && sampleRate < kTwoPow32 ? static_cast<uint32_t>(sampleRate) : 0;
    // A nonzero rate word wins, and the sampleRate argument is only the fallback.
    o.mPreferredSampleRate = w[kSampleRate] ? w[kSampleRate] : rate;
    detail_server_shm::server_shared_memory_creator* seg =
        g_external_shared_memory.load(std::memory_order_acquire);
    // The external segment is passed on only when the layout in use lies in it; with any other
    // base the world gets the shared memory ID from the option words instead.
    if (seg && base == g_external_segment.load(std::memory_order_acquire)) {
        o.mExternalSharedMemory = seg;
        o.mSharedMemoryID = 0;
    } else {
        o.mExternalSharedMemory = nullptr;
        o.mSharedMemoryID = static_cast<int32_t>(w[kNativeSharedMemoryID]);
    }
    return o;
}

// Turns each kind of failure, a null world or an exception, into a log line, a status flag and a
// null return, so nothing is thrown through the bring-up to the host.
World* create_world(WorldOptions& opts, ControlPointers& c) {
    try {
        const char* err = nullptr;
        World* world = EngineCore_New(&opts, &err);
        if (!world) {
            cv_log("ERROR: engine bring-up failed: %s", err ? err : "unknown");
            c.status_flags.fetch_or(STATUS_WASM_ERROR, std::memory_order_relaxed);
        }
        return world;
    } catch (const std::exception& e) {
        cv_log("ERROR: engine bring-up threw exception: %s", e.what());
    } catch (...) {
        cv_log("ERROR: engine bring-up threw unknown exception");
    }
    c.status_flags.fetch_or(STATUS_WASM_ERROR, std::memory_order_relaxed);
    return nullptr;
}

void reset_scheduler_state() {
    get_scheduler().reset();
    // The metrics pointer is tested because destroy_world also comes here, possibly with no layout
    // bound.
    if (PerformanceMetrics* m = CorvLayout_Metrics())
        m->scheduler_queue_depth.store(0, std::memory_order_relaxed);
}

void bring_up_hook(double sampleRate) { init_memory(sampleRate); }

float* audio_in_hook() {
    World* w = g_world;
    if (!w || !w->mAudioBus) return nullptr;
    // Input buses follow the output buses in the bus array, so with 2 outputs and blocks of 64
    // samples the first input starts at float 128.
    return w->mAudioBus + size_t(w->mNumOutputs) * size_t(w->mBufLength > 0 ? w->mBufLength : 0);
}

}  // namespace
}  // namespace engine_core_file

void engine_core_install_hooks() {
    CvEngineCoreHooks hooks;
    hooks.bringUp = engine_core_file::bring_up_hook;
    hooks.runBlock = process_audio;
    hooks.takeCommands = take_commands_between_blocks;
    hooks.audioIn = engine_core_file::audio_in_hook;
    cv_set_engine_core_hooks(hooks);
}

// The order matters: the layout is bound before anything in it is reset, and the heap is set up
// before the world is created. On failure it returns false with g_world null, while the layout
// stays bound and marked initialised.
bool init_memory(double sampleRate, bool keepQueued) {
    using namespace engine_core_file;
    // A second bring-up over a live world must not strand it: its heap is
    // about to be emptied under it.
    if (g_world) destroy_world();

    uint8_t* base = CorvLayout_ChooseBase();
    CorvLayout_Bind(base);
    std::memset(base + DRIFT_OFFSET_START, 0, DRIFT_OFFSET_SIZE);
    std::memset(base + GLOBAL_OFFSET_START, 0, GLOBAL_OFFSET_SIZE);
    // The log sink and the two hooks are set before the world exists, so that its own construction
    // already reports through them.
    qx_log_set_sink(cv_log_va);
    cv_log_reset_brake();
    gNodeTreeMirror = NodeTree_OnNodeState;
    gNotificationRoom = cv_egress_rt_room;

    ControlPointers& c = *CorvLayout_Control();
    PerformanceMetrics& m = *CorvLayout_Metrics();
    // With keepQueued only the reply ring is reset, which leaves inbound records waiting for the
    // new world.
    if (keepQueued)
        cv_lanes_reset_reply_ring();
    else
        cv_lanes_reset_rings();
    // Cleared before create_world, so an error flag raised there survives this bring-up.
    c.status_flags.store(0, std::memory_order_relaxed);
    cv_lanes_reset_drains();
    block_processor_reset_drain_state();

    reset_metrics(m);
    reset_node_mirror(base);
    reset_taps_and_scope(base, sampleRate);
    CorvLayout_SetInitialized(true);

    WorldOptions opts = options_from_words(base, sampleRate);
    corvantine_heap_init(kHostHeapBytes);

    World* world = create_world(opts, c);
    if (!world) return false;
    g_world = world;
    World_SetSampleRate(world, sampleRate);
    std::memset(cv_output_area(), 0, CV_OUTPUT_AREA_FLOATS * sizeof(float));

    // Seconds per block times 2^32, truncated: 64 samples at 48000 Hz give 5726623 units. Without
    // a positive rate the clock does not advance.
    g_block_increment =
        sampleRate > 0.0 ? static_cast<int64_t>(double(world->mBufLength) / sampleRate * kTwoPow32) : 0;
    // At 48000 Hz a time difference of half a second, 2^31 units, becomes 24000 samples.
    g_osc_to_samples = sampleRate / kTwoPow32;

    const auto put = [](std::atomic<uint32_t>& f, uint32_t v) { f.store(v, std::memory_order_relaxed); };
    const uint32_t* words = CorvLayout_Region<uint32_t>(base, WORLD_OPTIONS_START);
    put(m.corvantine_version_major, kVersionMajor);
    put(m.corvantine_version_minor, kVersionMinor);
    put(m.corvantine_version_patch, kVersionPatch);
    put(m.audio_sample_rate,
        sampleRate > 0.0 && sampleRate < kTwoPow32 ? static_cast<uint32_t>(sampleRate + 0.5) : 0);
    put(m.audio_block_size, static_cast<uint32_t>(world->mBufLength));
    put(m.audio_output_channels, words[tavomir::kNumOutputBusChannels]);
    put(m.audio_input_channels, words[tavomir::kNumInputBusChannels]);

    reset_scheduler_state();
    // The top group was made along with the world, and the mirror was emptied before that, so it
    // is entered here explicitly.
    if (world->mTopGroup)
        NodeTree_Add(&world->mTopGroup->mNode, NodeTree_HeaderAt(base), NodeTree_EntriesAt(base));
    return true;
}

// Clients are captured before the cleanup because their records belong to the world, and the heap
// goes only after the world has been cleaned up. With no world the capture is skipped, so a second
// call keeps the clients saved by the first.
void destroy_world() {
    if (World* w = g_world) {
        capture_notify_clients();
        World_Cleanup(w, false);
        g_world = nullptr;
    }
    corvantine_heap_destroy();
    engine_core_file::reset_scheduler_state();
    block_processor_request_sequence_reset();
}

bool rebuild_world(double sampleRate) {
    // What came in while no world ran is the new world's to answer.
    const bool ok = init_memory(sampleRate, true);
    // Runs after a failed bring-up too; with no world it restores nothing and just empties the
    // saved list.
    restore_notify_clients();
    return ok;
}

// The saved state is cleared after destroy_world, which may just have filled it, so the next world
// starts without old clients or an old quit. The layout is forgotten last because the scheduler
// reset still looks up its metrics.
void teardown_memory() {
    destroy_world();
    engine_core_file::g_saved_clients.clear();
    engine_core_file::g_saved_terminating = false;
    g_shm_audio_buffers = nullptr;
    CorvLayout_Forget();
}

void capture_notify_clients() {
    using namespace engine_core_file;
    g_saved_clients.clear();
    World* w = g_world;
    // Comes before the check for a user set, so a quit is kept even without one. The flag
    // accumulates over several rebuilds and is cleared only by teardown_memory.
    if (w && w->hw) g_saved_terminating = g_saved_terminating || w->hw->mTerminating;
    if (!w || !w->hw || !w->hw->mUsers) return;
    HiddenWorld* hw = w->hw;
    for (const ReplyAddress& a : *hw->mUsers) {
        // A client without a dictionary entry is saved with ID 0.
        int32_t id = 0;
        if (hw->mClientIDdict) {
            auto it = hw->mClientIDdict->find(a);
            if (it != hw->mClientIDdict->end()) id = static_cast<int32_t>(it->second);
        }
        // Only the 32-bit token from the reply address is kept, since restoring builds a fresh
        // address from it.
        g_saved_clients.push_back(
            SavedClient{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.mReplyData)), id});
    }
}

// Registers each saved client again under its former ID, so clients need not notice that the world
// was replaced. A client that is already registered is skipped, and an existing dictionary entry
// is not overwritten.
void restore_notify_clients() {
    using namespace engine_core_file;
    World* w = g_world;
    if (w && w->hw) w->hw->mTerminating = g_saved_terminating;
    if (w && w->hw && w->hw->mUsers) {
        HiddenWorld* hw = w->hw;
        for (const SavedClient& s : g_saved_clients) {
            const ReplyAddress a = cv_ring_reply_address(s.token);
            if (hw->mUsers->count(a)) continue;
            if (hw->mClientIDdict && !hw->mClientIDdict->count(a))
                (*hw->mClientIDdict)[a] = static_cast<uint32_t>(s.clientId);
            hw->mUsers->insert(a);
            // Takes the restored ID out of the free list, or a newcomer could be given the same
            // one: restoring ID 1 turns 0, 1, 2 into 0, 2.
            if (std::deque<int32>* freeIds = hw->mAvailableClientIDs)
                freeIds->erase(std::remove(freeIds->begin(), freeIds->end(), s.clientId),
                               freeIds->end());
        }
    }
    g_saved_clients.clear();
}
