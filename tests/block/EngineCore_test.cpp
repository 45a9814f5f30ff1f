/*
 * Takes the engine core through bring-up, teardown and rebuild, and checks the figures it leaves
 * in the shared memory layout. The fixture hands most tests a running world, which they take down
 * with destroy_world before calling init_memory or rebuild_world. Messages enter through send, run
 * in the next tick and are read back with drainOut. World, layout and rings are reached through
 * globals, so a test that leaves them changed has to bring them back. The last test works without
 * the fixture: it puts the layout in a named segment and lets a forked child read it.
 */
#include "block/EngineCore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "block/BlockProcessor.h"
#include "layout/CorvShm.h"
#include "EngineCoreFixture.h"
#include "block/NodeTreeMirror.h"
#include "OscTestCodec.h"
#include "synth/server/QX_HiddenWorld.h"
#include "QX_World.h"
#include "lanes/ReplyRing.h"

using namespace engine_test;

namespace engine_core_test {

namespace {

uint32_t* optionWords() {
    // The options sit in the layout itself, so a word written here between destroy_world and the
    // next bring-up is what that bring-up reads.
    return CorvLayout_Region<uint32_t>(get_shared_memory_base(), WORLD_OPTIONS_START);
}

class EngineCoreBringUp : public EngineCoreTest {};

TEST_F(EngineCoreBringUp, PublishesItsFiguresAndResetsTheLayout) {
    EXPECT_EQ(g_block_increment, 11453246);
    // 4294967296 is 2^32, the units in one second of 32.32 fixed-point time, so a difference of
    // one whole second scales to kRate samples.
    EXPECT_DOUBLE_EQ(g_osc_to_samples, kRate / 4294967296.0);
    PerformanceMetrics& m = metrics();
    EXPECT_EQ(m.audio_sample_rate.load(), 48000u);
    EXPECT_EQ(m.audio_block_size.load(), kBlock);
    EXPECT_EQ(m.audio_output_channels.load(), 2u);
    EXPECT_EQ(m.audio_input_channels.load(), 2u);
    EXPECT_EQ(m.corvantine_version_major.load(), 0u);
    EXPECT_EQ(m.corvantine_version_minor.load(), 71u);
    EXPECT_EQ(m.corvantine_version_patch.load(), 0u);
    EXPECT_EQ(m.process_count.load(), 0u);
    EXPECT_EQ(control().status_flags.load(), 0u);

    const shm_audio_buffer& tap = g_shm_audio_buffers[0];
    EXPECT_EQ(tap.enabled.load(), 0u);
    EXPECT_EQ(tap.channels, 2u);
    EXPECT_EQ(tap.capacity_frames, 48000u);
    EXPECT_EQ(tap.sample_rate, 48000u);
    const uint32_t* scope = CorvLayout_Region<uint32_t>(get_shared_memory_base(), SHM_SCOPE_START);
    EXPECT_EQ(scope[0], 32u);
    EXPECT_EQ(scope[1], 0u);
    EXPECT_EQ(scope[2], 16384u);
    EXPECT_EQ(scope[3], 0u);

    const NodeTreeHeader& h = *NodeTree_HeaderAt(get_shared_memory_base());
    // The root group is the one node after bring-up, and adding its row is what takes the version
    // from 0 to 1.
    EXPECT_EQ(h.node_count.load(), 1u);
    EXPECT_EQ(h.version.load(), 1u);
    EXPECT_EQ(h.reserved, 0xFFFFFFFFu);

    // Counters marked for reset go back to 0 at the next bring-up; the others keep counting.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(tick(k));
    m.osc_out_messages_sent.store(42);
    m.scheduler_lates.store(5);
    // Only the world goes away here. The layout stays mapped, so m still refers to the same
    // counters after the next bring-up.
    destroy_world();
    ASSERT_TRUE(init_memory(kRate));
    EXPECT_EQ(m.process_count.load(), 0u);
    EXPECT_EQ(m.scheduler_lates.load(), 0u);
    EXPECT_EQ(m.osc_out_messages_sent.load(), 42u);
}

TEST_F(EngineCoreBringUp, SampleRateRounding) {
    // The metric rounds to nearest while the tap drops the fraction: 44100.6 gives 44101 in one
    // and 44100 in the other. The world itself keeps the unrounded rate.
    const struct {
        double rate;
        uint32_t metric, tap;
    } cases[] = {{44100.4, 44100, 44100}, {44100.6, 44101, 44100}, {96000.0, 96000, 96000}};
    for (const auto& c : cases) {
        destroy_world();
        ASSERT_TRUE(init_memory(c.rate));
        EXPECT_EQ(metrics().audio_sample_rate.load(), c.metric) << c.rate;
        EXPECT_EQ(g_shm_audio_buffers[0].sample_rate, c.tap) << c.rate;
        EXPECT_DOUBLE_EQ(g_world->mSampleRate, c.rate);
    }
}

TEST_F(EngineCoreBringUp, AWorldThatCannotBeBuiltLeavesBlocksEmpty) {
    destroy_world();
    optionWords()[tavomir::kBufLength] = 0;  // no wire buffers can be had
    EXPECT_FALSE(init_memory(kRate));
    EXPECT_EQ(g_world, nullptr);
    // A failed bring-up is reported three ways: the false return, a status flag for readers of the
    // layout, and a log line that names the step.
    EXPECT_TRUE(control().status_flags.load() & STATUS_WASM_ERROR);
    EXPECT_TRUE(anyLineContains(logLines(drainOut()),
                                "ERROR: engine bring-up failed: wire buffer allocation failed"));

    // The rings still work; blocks do nothing and commands are taken and ignored.
    ASSERT_TRUE(send(osc_test::Msg("/g_new").i(1).i(0).i(0).bytes(), 1));
    // A tick without a world still returns true, but it is not counted as a processed block.
    EXPECT_TRUE(tick(0));
    EXPECT_EQ(metrics().process_count.load(), 0u);
    const std::string msg = osc_test::Msg("/g_new").i(1).bytes();
    EXPECT_TRUE(cv_synth_default_route(nullptr, nullptr,
                                       reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

// Registers a notification client the way "/notify" does.
void addClient(uint32_t token, int32_t id) {
    // A client is spread over three structures that have to agree: the set of addresses to notify,
    // the address-to-id map, and the list of ids still free to hand out.
    HiddenWorld* hw = g_world->hw;
    const ReplyAddress a = cv_ring_reply_address(token);
    hw->mUsers->insert(a);
    (*hw->mClientIDdict)[a] = static_cast<uint32_t>(id);
    auto& free = *hw->mAvailableClientIDs;
    // Taking the id off the free list keeps it from being given to a second client.
    free.erase(std::remove(free.begin(), free.end(), id), free.end());
}

TEST_F(EngineCoreBringUp, RebuildKeepsNotificationClientsAndTheirIds) {
    addClient(7, 0);
    addClient(9, 1);
    // Group 50 exists only to be lost: the group count of 1 after the rebuild shows that clients
    // are carried over and nodes are not.
    ASSERT_TRUE(send(osc_test::Msg("/g_new").i(50).i(0).i(0).bytes(), 7));
    ASSERT_TRUE(tick(0));
    drainOut();

    destroy_world();
    ASSERT_TRUE(rebuild_world(44100.0));
    // The old hw went with the old world, so the pointer has to be fetched again.
    HiddenWorld* hw = g_world->hw;
    ASSERT_EQ(hw->mUsers->size(), 2u);
    EXPECT_EQ((*hw->mClientIDdict)[cv_ring_reply_address(7)], 0u);
    EXPECT_EQ((*hw->mClientIDdict)[cv_ring_reply_address(9)], 1u);
    const auto& free = *hw->mAvailableClientIDs;
    EXPECT_EQ(std::count(free.begin(), free.end(), 0), 0);
    EXPECT_EQ(std::count(free.begin(), free.end(), 1), 0);
    EXPECT_EQ(free.front(), 2);
    EXPECT_EQ(g_world->mNumGroups, 1u);  // nodes are gone

    // Both clients hear about a new node through the reply ring.
    ASSERT_TRUE(send(osc_test::Msg("/g_new").i(60).i(0).i(0).bytes(), 3));
    ASSERT_TRUE(tick(1));
    std::vector<uint32_t> heard;
    for (const auto& r : drainOut()) {
        if (addressOf(r.osc) != "/n_go") continue;
        EXPECT_EQ(r.route, static_cast<uint32_t>(Route::Reply));
        heard.push_back(r.sourceId);
    }
    // Sorted because the order in which clients are notified is not part of the check.
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<uint32_t>{7, 9}));
}

TEST_F(EngineCoreBringUp, FailedRebuildDropsTheSavedClients) {
    addClient(7, 0);
    destroy_world();
    // Zero makes the first rebuild fail. Putting kBlock back lets the second succeed, and its
    // empty user set shows that saved clients last for one attempt only.
    optionWords()[tavomir::kBufLength] = 0;
    EXPECT_FALSE(rebuild_world(kRate));
    optionWords()[tavomir::kBufLength] = kBlock;
    ASSERT_TRUE(rebuild_world(kRate));
    EXPECT_TRUE(g_world->hw->mUsers->empty());
}

TEST_F(EngineCoreBringUp, TeardownRefusesLaneCalls) {
    teardown_memory();
    EXPECT_EQ(get_shared_memory_base(), nullptr);
    EXPECT_FALSE(send(osc_test::Msg("/g_new").bytes(), 1));
    EXPECT_EQ(cv_audio_out(), nullptr);
    // Without a layout the lane calls fail or return null, yet a tick still reports true.
    EXPECT_TRUE(tick(0));
    // Bring it back for the fixture's own teardown.
    cv_init(&options, kRate);
    EXPECT_NE(g_world, nullptr);
}

// A reader process opens the segment of a running engine core by name.
TEST(EngineCoreSegment, AnotherProcessReadsHeaderMetricsAndNodeMirror) {
    // The port, and so the segment name, follows the process id to keep test processes running
    // side by side apart. It lies in 40000 to 59999: pid 30001 gives 50001.
    const uint32_t port = 40000 + static_cast<uint32_t>(getpid() % 20000);
    detail_server_shm::server_shared_memory_creator creator(port);
    // Both pointers have to be set before cv_init, which then lays its data out in this segment
    // instead of in memory of its own.
    g_external_shared_memory.store(&creator);
    g_external_segment.store(creator.shm->blob_);

    engine_core_install_hooks();
    CvWorldOptions opts = smallOptions();
    cv_init(&opts, kRate);
    ASSERT_NE(g_world, nullptr);
    ASSERT_EQ(get_shared_memory_base(), creator.shm->blob_);
    // Stored after cv_init, so a reader that finds the magic also finds a finished layout. The
    // child tests it before anything else.
    creator.shm->header_->magic.store(SHM_SEGMENT_MAGIC);

    OscIngress ingress;
    ingress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&ingress);
    ASSERT_TRUE(send(osc_test::Msg("/g_new").i(1).i(0).i(0).bytes(), 1));
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(cv_tick(blockStart(k), 2, 2));

    const std::string name = "/" + detail_server_shm::make_shmem_name(port);
    // Forked after the last tick, so the figures no longer change while the child reads them.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the segment by name and maps it read-only instead of using the mapping
        // it inherited. It leaves through _exit, which skips the parent's exit handlers, and each
        // exit code stands for one failed check.
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) _exit(10);
        void* p = mmap(nullptr, SEGMENT_SIZE, PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) _exit(11);
        const auto* seg = static_cast<const uint8_t*>(p);
        const auto* h = reinterpret_cast<const shm_segment_header*>(seg);
        if (h->magic.load() != SHM_SEGMENT_MAGIC) _exit(12);
        if (h->blob_offset != SHM_BLOB_OFFSET || h->metrics_field_count != 52) _exit(13);
        // The offsets in the header count from the blob, not from the start of the segment.
        const uint8_t* blob = seg + h->blob_offset;
        const auto* m = reinterpret_cast<const PerformanceMetrics*>(blob + h->metrics_offset);
        if (m->process_count.load() != 3 || m->audio_sample_rate.load() != 48000) _exit(14);
        if (m->corvantine_version_minor.load() != 71) _exit(15);
        const auto* nt = reinterpret_cast<const NodeTreeHeader*>(blob + h->node_tree_offset);
        // Two nodes: the root and group 1.
        if (nt->node_count.load() != 2) _exit(16);
        const auto* rows =
            reinterpret_cast<const NodeEntry*>(blob + h->node_tree_offset + h->node_tree_header_bytes);
        bool rootOk = false, childOk = false;
        // Rows are matched by id over the whole table, so the check does not depend on where a
        // node's row was placed.
        for (uint32_t i = 0; i < h->node_tree_max_nodes; ++i) {
            if (rows[i].id == 0) rootOk = rows[i].head_id == 1 && std::strcmp(rows[i].def_name, "group") == 0;
            if (rows[i].id == 1) childOk = rows[i].parent_id == 0 && rows[i].is_group == 1;
        }
        if (!rootOk || !childOk) _exit(17);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "reader failed at check " << WEXITSTATUS(status);

    // These globals point at locals of this test and must be null before those are destroyed. The
    // layout is torn down while its segment is still registered.
    g_active_ingress.store(nullptr);
    teardown_memory();
    g_external_segment.store(nullptr);
    g_external_shared_memory.store(nullptr);
}

}  // namespace

}  // namespace engine_core_test
