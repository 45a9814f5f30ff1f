// Reads a running server's shared-memory segment through this build's
// layout types and prints what it found, one "name=value" a line; the
// segment test runs it from a build of the other word size. With the
// command plane on (--shm-commands) it also makes a group through the
// command ring and waits for the answer on the reply ring.
//
//   corv_segment_probe <port> [--commands]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "clock/CorvClock.h"
#include "layout/CorvSegment.h"
#include "block/NodeTreeMirror.h"
#include "OscTestCodec.h"
#include "ShmPeer.h"

namespace {

// The seqlock reader of the sample-clock area.
uint64_t engineFrames(const SampleClockArea* c, uint32_t* rate) {
    for (;;) {
        const uint32_t s1 = c->sequence.load(std::memory_order_acquire);
        // Acquire loads keep the second look at the sequence after them.
        const uint64_t frames = std::atomic_ref<const uint64_t>(c->engineFrames).load(std::memory_order_acquire);
        *rate = std::atomic_ref<const uint32_t>(c->sampleRate).load(std::memory_order_acquire);
        if (s1 % 2 == 0 && c->sequence.load(std::memory_order_relaxed) == s1) return frames;
    }
}

const NodeEntry* findNode(uint8_t* blob, int32_t id) {
    const NodeEntry* e = NodeTree_EntriesAt(blob);
    for (uint32_t i = 0; i < NODE_TREE_MAX_NODES; ++i)
        if (std::atomic_ref<const int32_t>(e[i].id).load() == id) return &e[i];
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const bool commands = argc == 3 && std::strcmp(argv[2], "--commands") == 0;
    if (argc != 2 && !commands) {
        std::fprintf(stderr, "usage: corv_segment_probe <port> [--commands]\n");
        return 2;
    }
    e2e::ShmPeer peer(std::atoi(argv[1]));
    if (!peer.ok()) {
        std::fprintf(stderr, "no segment for port %s\n", argv[1]);
        return 1;
    }
    auto put = [](const char* name, const std::string& v) { std::printf("%s=%s\n", name, v.c_str()); };
    auto num = [&](const char* name, uint64_t v) { put(name, std::to_string(v)); };

    uint8_t* seg = peer.segment();
    auto* h = reinterpret_cast<shm_segment_header*>(seg);
    num("bits", sizeof(void*) * 8);
    num("segment_bytes", peer.size());
    put("magic", h->magic.load() == SHM_SEGMENT_MAGIC ? "ok" : "bad");
    shm_segment_header expected{};
    shm_segment_header_fill(&expected);
    put("header_words", std::memcmp(reinterpret_cast<const uint8_t*>(h) + 4,
                                    reinterpret_cast<const uint8_t*>(&expected) + 4,
                                    sizeof expected - 4) == 0
                            ? "ok"
                            : "bad");

    uint8_t* blob = seg + h->blob_offset;
    const auto* m = CorvLayout_Region<PerformanceMetrics>(blob, h->metrics_offset);
    put("version", std::to_string(m->corvantine_version_major.load()) + "." +
                       std::to_string(m->corvantine_version_minor.load()) + "." +
                       std::to_string(m->corvantine_version_patch.load()));
    num("metrics_sample_rate", m->audio_sample_rate.load());
    num("metrics_block_size", m->audio_block_size.load());
    const auto* opts = CorvLayout_Region<const uint32_t>(blob, WORLD_OPTIONS_START);
    num("opt_num_buffers", opts[tavomir::kNumBuffers]);
    num("opt_max_nodes", opts[tavomir::kMaxNodes]);
    num("opt_buf_length", opts[tavomir::kBufLength]);
    num("opt_control_bus_channels", opts[tavomir::kNumControlBusChannels]);
    const auto* scope = CorvLayout_Region<shm_scope_header>(blob, h->scope_offset);
    num("scope_slots", scope->slot_count);
    num("scope_ring_frames", scope->ring_frames);

    // The 64-bit frame counter moves on while the server renders.
    const auto* clock = CorvLayout_Region<SampleClockArea>(blob, h->sample_clock_offset);
    uint32_t rate = 0;
    const uint64_t f1 = engineFrames(clock, &rate);
    uint64_t f2 = f1;
    for (int i = 0; i < 400 && f2 == f1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        f2 = engineFrames(clock, &rate);
    }
    num("clock_rate", rate);
    put("clock_advances", f2 > f1 ? "yes" : "no");

    // Both rings of the plane, when the server reads commands from it.
    const auto* plane = reinterpret_cast<const ShmPeerPlaneHeader*>(seg + h->peer_offset);
    num("plane_cmd_ring", plane->cmd_ring_size);
    num("plane_rep_ring", plane->rep_ring_size);
    num("plane_owner", plane->owner_pid.load());
    if (commands) {
        peer.sendCommand(osc_test::Msg("/g_new").i(4321).i(0).i(0).bytes());
        peer.sendCommand(osc_test::Msg("/sync").i(77).bytes());
        const auto synced = peer.receiveAddress("/synced", std::chrono::seconds(5));
        put("synced", synced && osc_test::parse(*synced).i(0) == 77 ? "yes" : "no");
        const NodeEntry* g = findNode(blob, 4321);
        put("group", g ? std::to_string(g->parent_id) + "/" + std::to_string(g->is_group) : "missing");
    }
    return 0;
}
