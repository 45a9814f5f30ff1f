#include "block/BlockProcessor.h"

#include <cmath>
#include <cstring>

#include "lanes/AtomicPeak.h"
#include "layout/CorvLayout.h"
#include "block/BlockTiming.h"
#include "coreside/WorldAccess.h"
#include "log/EngineLog.h"
#include "block/OscIngress.h"
#include "block/OscWellFormed.h"
#include "synth/common/QX_OSCUtil.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_Notifications.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "lanes/CoreRings.h"
#include "lanes/ReplyRing.h"
#include "block/CoreEntry.h"
#include "block/EngineScheduler.h"
#include "block/MidiClockOut.h"

namespace block_processor_file {
namespace {

constexpr uint32_t kLogLimit = 5;
constexpr uint32_t kDefaultPublicationPeriod = 16;
constexpr double kNtpWrap = 4294967296.0;  // 2^32: where NTP seconds wrap, and the fraction's scale

CvDrainState g_in_drain_state;
std::atomic<int64_t> g_flush_below{-1};
bool g_discarding = false;
uint32_t g_discard_threshold = 0;
std::atomic<bool> g_sequence_reset{false};

std::atomic<uint32_t> g_peak_in{0};
std::atomic<uint32_t> g_peak_out{0};
std::atomic<uint32_t> g_peak_nrt{0};
std::atomic<uint32_t> g_gap_lines{0};
std::atomic<uint32_t> g_corrupt_lines{0};

// Kept with the rate and block size it was made for: a device switch or a
// rebuild at another rate or block size must not keep the old period.
uint32_t g_publication_period = 0;
uint32_t g_publication_rate = 0;
uint32_t g_publication_block = 0;
// Inbound records taken between the last block and the next: the next
// block's share of the ring, taken early.
uint32_t g_taken_before_block = 0;

struct AudioBlockFlag {
    AudioBlockFlag() { t_in_audio_block = true; }
    ~AudioBlockFlag() { t_in_audio_block = false; }
};

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

void raise_local(std::atomic<uint32_t>& peak, uint32_t v) {
    if (v > peak.load(std::memory_order_relaxed)) peak.store(v, std::memory_order_relaxed);
}

uint32_t publication_period(const PerformanceMetrics& m) {
    const uint32_t b = m.audio_block_size.load(std::memory_order_relaxed);
    const uint32_t r = m.audio_sample_rate.load(std::memory_order_relaxed);
    if (g_publication_period && r == g_publication_rate && b == g_publication_block) return g_publication_period;
    if (b == 0 || r == 0) return kDefaultPublicationPeriod;
    g_publication_period = publication_period_for(r, b);
    g_publication_rate = r;
    g_publication_block = b;
    return g_publication_period;
}

void measure_rings(const ControlPointers& c, PerformanceMetrics& m, uint32_t blockCount) {
    const auto ld = [](const std::atomic<int32_t>& w) {
        return static_cast<uint32_t>(w.load(std::memory_order_relaxed));
    };
    const uint32_t in = (ld(c.in_head) - ld(c.in_tail) + IN_BUFFER_SIZE) % IN_BUFFER_SIZE;
    const uint32_t out = (ld(c.out_head) - ld(c.out_tail)) & (OUT_BUFFER_SIZE - 1);
    const uint32_t nrt = (ld(c.nrt_out_head) - ld(c.nrt_out_tail)) & (NRT_OUT_BUFFER_SIZE - 1);
    raise_local(g_peak_in, in);
    raise_local(g_peak_out, out);
    raise_local(g_peak_nrt, nrt);
    if (blockCount % publication_period(m) != 0) return;
    m.in_buffer_used_bytes.store(in, std::memory_order_relaxed);
    m.in_buffer_peak_bytes.store(g_peak_in.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m.out_buffer_used_bytes.store(out, std::memory_order_relaxed);
    m.out_buffer_peak_bytes.store(g_peak_out.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m.nrt_out_buffer_used_bytes.store(nrt, std::memory_order_relaxed);
    m.nrt_out_buffer_peak_bytes.store(g_peak_nrt.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
}

// "/schedule" with ,hb ,db or ,fb: its blob goes to the scheduler. False
// when the form or the lengths do not fit; the record is then routed as is.
// A blob that is no whole packet is dropped.
bool schedule_blob(const uint8_t* p, uint32_t len, uint32_t sourceId) {
    static constexpr char kAddr[12] = {'/', 's', 'c', 'h', 'e', 'd', 'u', 'l', 'e', 0, 0, 0};
    if (len <= 19 || std::memcmp(p, kAddr, 12) != 0) return false;
    if (p[12] != ',' || p[14] != 'b') return false;
    int64_t when;
    uint32_t blobAt;
    switch (p[13]) {
        case 'h':
            when = static_cast<int64_t>(be64(p + 16));
            blobAt = 24;
            break;
        case 'd': {
            const uint64_t bits = be64(p + 16);
            double secs;
            std::memcpy(&secs, &bits, 8);
            when = ntp_seconds_to_fixed(secs);
            blobAt = 24;
            break;
        }
        case 'f': {
            const uint32_t bits = be32(p + 16);
            float secs;
            std::memcpy(&secs, &bits, 4);
            when = ntp_seconds_to_fixed(secs);
            blobAt = 20;
            break;
        }
        default: return false;
    }
    if (uint64_t{blobAt} + 4 > len) return false;
    const uint64_t blobSize = be32(p + blobAt);
    if (uint64_t{blobAt} + 4 + blobSize > len) return false;
    // The record passed the check whole; the packet it carries is checked
    // as one of its own before it waits in the scheduler.
    if (!osc_packet_well_formed(p + blobAt + 4, static_cast<size_t>(blobSize))) {
        osc_note_malformed(static_cast<size_t>(blobSize));
        return true;
    }
    scheduled_dispatch(p + blobAt + 4, static_cast<size_t>(blobSize), sourceId, when,
                       SCHED_TAG_DEFAULT);
    return true;
}

void handle_inbound(const RingRecord& rec) {
    const uint8_t* p = rec.payload;
    const uint32_t len = rec.payloadLen;
    if (len == 0) return;
    if (g_discarding) {
        if (static_cast<int32_t>(static_cast<uint32_t>(rec.sequence) - g_discard_threshold) < 0) {
            // The world's commands go with the world; the host's own (a
            // device or clock request that came as a cold switch began)
            // are still handed on, not lost without an answer.
            if (dispatch_outlives_flush(p, len)) dispatch(p, len, rec.sourceId, 0, 0);
            return;
        }
        g_discarding = false;
    }
    if (len > 15 && OSC_IsBundle(p, len)) {
        const uint64_t tag = be64(p + 8);
        if (tag > 1) {
            scheduled_dispatch(p, len, rec.sourceId, static_cast<int64_t>(tag), SCHED_TAG_SYNTH);
            return;
        }
    } else if (schedule_blob(p, len, rec.sourceId)) {
        return;
    }
    dispatch(p, len, rec.sourceId, 0, 0);
}

// Whether the last drain stopped at a command that only a block may take.
bool g_left_for_block = false;

// Questions answered while no block ran though commands of other callers
// waited ahead of them, by sequence number: they stay in the ring until the
// drain reaches them, which then passes them by. When the list is full, no
// question is taken ahead until the drain has passed some.
constexpr uint32_t kMaxTakenAhead = 256;
int32_t g_taken_ahead[kMaxTakenAhead];
uint32_t g_taken_ahead_count = 0;

bool taken_ahead(int32_t sequence) {
    for (uint32_t k = 0; k < g_taken_ahead_count; ++k)
        if (g_taken_ahead[k] == sequence) return true;
    return false;
}

// Where the last walk of take_questions_behind stopped, and the callers it
// found holding commands, for the next take while no block runs: nothing
// but the takes moves the ring's tail then, so a walk goes on from there
// and reads only what came since, however full the ring is. Good while the
// tail stands where the walk found it; a block, or a take at the front,
// starts the walks over.
struct BehindWalk {
    static constexpr uint32_t kMaxHeld = 64;
    bool valid = false;
    uint32_t tail = 0;
    uint32_t resumeAt = 0;
    uint32_t held[kMaxHeld];
    uint32_t heldCount = 0;
};
BehindWalk g_behind;

// Passes a record taken ahead; false for any other.
bool pass_taken_ahead(int32_t sequence) {
    for (uint32_t k = 0; k < g_taken_ahead_count; ++k)
        if (g_taken_ahead[k] == sequence) {
            g_taken_ahead[k] = g_taken_ahead[--g_taken_ahead_count];
            return true;
        }
    return false;
}

// Reads the inbound ring up to headAtStart, where its head stood when the
// take began.
uint32_t drain_inbound(uint8_t* base, ControlPointers& c, PerformanceMetrics& m, uint32_t maxRecords,
                       bool answersOnly, int32_t headAtStart) {
    std::atomic<int32_t> head{headAtStart};
    RingView ring = cv_in_ring(base, &c);
    ring.head = &head;
    CvDrainMetrics dm;
    dm.received = &m.messages_processed;
    dm.corrupted = &m.messages_dropped;
    // The counter is shared with the reply ring's drain on the gateway, so
    // this ring's own gaps are counted apart: a reply the full reply ring
    // refused must not be reported as a lost command.
    std::atomic<uint32_t> inboundGaps{0};
    dm.gaps = &inboundGaps;
    g_left_for_block = false;
    // An empty ring holds nothing taken ahead: a reset or a dropped ring
    // may have taken such records with it.
    if (c.in_tail.load(std::memory_order_relaxed) == headAtStart) g_taken_ahead_count = 0;
    uint32_t passed = 0;
    const RingDrainResult res =
        ring_drain(ring, &g_in_drain_state, dm, maxRecords + g_taken_ahead_count,
                   [answersOnly, &passed](const RingRecord& rec) {
                       // Answered already; counted against the share then.
                       if (g_taken_ahead_count != 0 && pass_taken_ahead(rec.sequence)) {
                           ++passed;
                           return true;
                       }
                       // Once a reply waits for room, every later command
                       // waits in the ring behind it: a burst of large
                       // answers taken in one block would overflow what
                       // holds them.
                       if (cv_replies_held()) return false;
                       // Nor past a command whose node states fill the
                       // backlog: the next waits here, and what a block takes
                       // stays what the notification queue holds.
                       if (Notifications_Backlogged(g_world)) return false;
                       // Left in the ring, with everything behind it, for the block.
                       if (answersOnly && !cv_answers_between_blocks(rec.payload, rec.payloadLen)) {
                           g_left_for_block = true;
                           return false;
                       }
                       handle_inbound(rec);
                       return true;
                   });
    const uint32_t gaps = inboundGaps.load(std::memory_order_relaxed);
    if (gaps != 0) {
        const uint32_t total = m.messages_sequence_gaps.fetch_add(gaps, std::memory_order_relaxed) + gaps;
        if (g_gap_lines.fetch_add(1, std::memory_order_relaxed) < kLogLimit)
            cv_log("WARNING: IN sequence gap: %u message(s) missing (total %u)", gaps, total);
    }
    if (res.fault != RingFault::None) {
        if (g_corrupt_lines.fetch_add(1, std::memory_order_relaxed) < kLogLimit) {
            cv_log("ERROR: IN ring corrupt (%s): head=%d tail=%d - pending region dropped",
                   ring_fault_text(res.fault), c.in_head.load(std::memory_order_relaxed),
                   c.in_tail.load(std::memory_order_relaxed));
        }
        if (res.fault == RingFault::BadLength)
            c.status_flags.fetch_or(STATUS_FRAGMENTED_MSG, std::memory_order_relaxed);
    }
    return res.count - passed;
}

// What a block does with its commands before it renders: the scheduler
// clear, the flush and sequence requests, then the inbound ring, up to
// maxRecords. False while the world refuses input.
bool take_inbound(World* world, uint8_t* base, ControlPointers& c, PerformanceMetrics& m, uint32_t maxRecords,
                  bool answersOnly) {
    // Only what the ring held when the take began is taken. A take sends
    // replies as it goes (the "/done" of a command installed below, the
    // "/synced" of a "/sync" it reads), and a client that acts on one at
    // once must not have its next command taken ahead of the block the
    // reply promised: a "/n_free" sent on "/b_gen"'s "/done" would free the
    // reader before it ever saw the new table. Whatever came later waits
    // for the next take.
    const int32_t headAtStart = c.in_head.load(std::memory_order_acquire);
    get_scheduler().drainPendingClear();
    // Read before they are taken: nearly every block finds neither request,
    // and a plain read leaves the words' lines shared with their writers.
    if (g_flush_below.load(std::memory_order_relaxed) >= 0) {
        const int64_t flush = g_flush_below.exchange(-1, std::memory_order_acq_rel);
        if (flush >= 0) {
            g_discarding = true;
            g_discard_threshold = static_cast<uint32_t>(flush);
        }
    }
    if (g_sequence_reset.load(std::memory_order_relaxed) &&
        g_sequence_reset.exchange(false, std::memory_order_acq_rel))
        g_in_drain_state.last = -1;

    // A command prepared off this thread is installed first, so that what
    // was held behind it runs before anything newer.
    BackgroundStages_Poll(world);
    const bool acceptsInput = BackgroundStages_AcceptsInput(world);
    // Notifications wait for room in the reply ring; while many do, new
    // commands wait in the inbound ring rather than pile up more of them
    // than the queues hold. So they do while replies wait for room.
    cv_release_held_replies();
    if (acceptsInput && maxRecords > 0 && !Notifications_Backlogged(world) && !cv_replies_held())
        g_taken_before_block += drain_inbound(base, c, m, maxRecords, answersOnly, headAtStart);
    return acceptsInput;
}

int64_t to_fixed_block_time(double t) {
    if (!(t >= 0.0) || !std::isfinite(t)) return 0;
    const double secs = std::trunc(t);
    const uint64_t hi = static_cast<uint64_t>(std::fmod(secs, kNtpWrap));
    const uint64_t lo = static_cast<uint64_t>((t - secs) * kNtpWrap);
    return static_cast<int64_t>((hi << 32) + lo);
}

// The next block's share of the inbound ring that no take has used yet.
uint32_t share_left() {
    return g_taken_before_block < kInboundRecordsPerBlock ? kInboundRecordsPerBlock - g_taken_before_block : 0;
}

// What both a block and a take between blocks work on; null members until
// the layout and the world exist.
struct AudioThreadContext {
    World* world = g_world;
    uint8_t* base = get_shared_memory_base();
    ControlPointers* control = CorvLayout_Control();
    bool ready() const { return CorvLayout_IsInitialized() && world && base && control; }
};

size_t output_floats(const World* w) {
    const size_t n = size_t(w->mNumOutputs) * size_t(w->mBufLength > 0 ? w->mBufLength : 0);
    return n < CV_OUTPUT_AREA_FLOATS ? n : CV_OUTPUT_AREA_FLOATS;
}

}  // namespace
}  // namespace block_processor_file

bool process_audio(double currentTime, uint32_t, uint32_t activeInputChannels) {
    using namespace block_processor_file;
    AudioBlockFlag inBlock;
    const AudioThreadContext ctx;
    if (!ctx.ready()) return true;
    World* world = ctx.world;
    ControlPointers* c = ctx.control;
    PerformanceMetrics* m = CorvLayout_Metrics();
    if (!m) return false;

    const uint32_t count = m->process_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % 64 == 0) World_UpdateNativeStats(world);
    measure_rings(*c, *m, count);

    g_behind.valid = false;
    const bool acceptsInput = take_inbound(world, ctx.base, *c, *m, share_left(), false);
    g_taken_before_block = 0;
    EngineScheduler& sched = get_scheduler();

    const size_t outFloats = output_floats(world);
    float* outArea = cv_output_area();
    EngineCore_BeginBlock(world);
    // The block's output buses are copied over the area at its end; cleared
    // only where there are none to copy.
    if (!world->mAudioBus) std::memset(outArea, 0, outFloats * sizeof(float));

    const int64_t blockTime = to_fixed_block_time(currentTime);
    const int64_t blockEnd =
        static_cast<int64_t>(static_cast<uint64_t>(blockTime) + static_cast<uint64_t>(g_block_increment));

    if (g_active_corvclock.load(std::memory_order_acquire)) get_midi_clock_out().generate(currentTime);

    // Due events wait in the scheduler while the world holds too much.
    while (acceptsInput && !sched.empty()) {
        const EngineScheduler::Event ev = sched.popDue(blockEnd);
        if (ev.slot < 0) break;
        dispatch(ev.data, ev.size, ev.meta->origin, ev.when, blockTime);
        sched.release(ev);
    }

    const uint32_t depth = static_cast<uint32_t>(sched.live());
    m->scheduler_queue_depth.store(depth, std::memory_order_relaxed);
    raise_to(m->scheduler_queue_max, depth);

    EngineCore_RunBlock(world, activeInputChannels);
    EngineCore_FlushNotifications(world);

    if (world->mAudioBus) std::memcpy(outArea, world->mAudioBus, outFloats * sizeof(float));
    return true;
}

// Only these are taken between blocks: a client that acts on a reply relies
// on a block having rendered after the command it answers, and the reply to
// a command that changes what blocks render ("/b_zero"'s "/done", "/synced"
// after a "/s_new") must not leave before that block.
bool cv_answers_between_blocks(const void* osc, size_t len) {
    static constexpr const char* kAnswers[] = {"/sync",   "/c_get",  "/c_getn",  "/s_get",   "/s_getn", "/b_get",
                                               "/b_getn", "/b_query", "/n_query", "/status", "/version"};
    const auto* p = static_cast<const char*>(osc);
    if (!p || len < 8 || p[0] != '/') return false;
    const void* end = std::memchr(p, 0, len);
    if (!end) return false;
    const size_t n = size_t(static_cast<const char*>(end) - p);
    for (const char* a : kAnswers)
        if (std::strlen(a) == n && std::memcmp(a, p, n) == 0) return true;
    return false;
}

bool take_commands_between_blocks() {
    using namespace block_processor_file;
    AudioBlockFlag inBlock;
    const AudioThreadContext ctx;
    if (!ctx.ready()) return false;
    PerformanceMetrics* m = CorvLayout_Metrics();
    // A command in flight off this thread is installed at a block's start,
    // before anything newer is read: only the block can keep that order.
    // Nor while node states wait for the gateway: the block takes nothing then.
    if (!m || !BackgroundStages_Idle(ctx.world) || share_left() == 0 || Notifications_Backlogged(ctx.world))
        return false;
    const bool accepts = take_inbound(ctx.world, ctx.base, *ctx.control, *m, share_left(), true);
    // A command left for the block ends the takes: nothing behind it may pass
    // it. What came during the take is the next take's.
    return accepts && share_left() > 0 && BackgroundStages_Idle(ctx.world) && !g_left_for_block;
}

namespace block_processor_file {
namespace {


// While no block runs, the questions behind commands that wait for one:
// a caller with a command waiting is held, so that its own order is kept,
// and every other caller's questions are answered, as the front ones are.
// Up to maxRecords; returns how many were taken.
uint32_t take_questions_behind(const AudioThreadContext& ctx, uint32_t maxRecords, StoppedHostQuestionFn host,
                               void* hostCtx) {
    // A flush being carried out judges records in order.
    if (g_discarding || maxRecords == 0) return 0;
    BehindWalk& w = g_behind;
    const RingView ring = cv_in_ring(ctx.base, ctx.control);
    const uint32_t tail = static_cast<uint32_t>(ctx.control->in_tail.load(std::memory_order_acquire));
    if (!w.valid || w.tail != tail) {
        w.valid = true;
        w.tail = tail;
        w.resumeAt = tail;
        w.heldCount = 0;
    }
    uint32_t taken = 0;
    w.resumeAt = ring_walk(ring, w.resumeAt, [&](const RingRecord& rec, uint32_t) {
        if (taken >= maxRecords || g_taken_ahead_count >= kMaxTakenAhead || cv_replies_held() ||
            Notifications_Backlogged(ctx.world))
            return false;
        if (rec.payloadLen == 0 || taken_ahead(rec.sequence)) return true;
        for (uint32_t k = 0; k < w.heldCount; ++k)
            if (w.held[k] == rec.sourceId) return true;
        if (cv_answers_between_blocks(rec.payload, rec.payloadLen)) {
            handle_inbound(rec);
        } else if (host == nullptr || !host(hostCtx, rec.sourceId, rec.payload, rec.payloadLen)) {
            if (w.heldCount == BehindWalk::kMaxHeld) return false;
            w.held[w.heldCount++] = rec.sourceId;
            return true;
        }
        g_taken_ahead[g_taken_ahead_count++] = rec.sequence;
        ++taken;
        return true;
    });
    return taken;
}

}  // namespace
}  // namespace block_processor_file

bool take_commands_while_stopped(StoppedHostQuestionFn host, void* hostCtx) {
    using namespace block_processor_file;
    g_taken_before_block = 0;
    bool more = take_commands_between_blocks();
    // The front of the ring waits for a block: what is behind it may not.
    if (g_left_for_block) {
        AudioBlockFlag inBlock;
        const AudioThreadContext ctx;
        if (ctx.ready() && BackgroundStages_Idle(ctx.world) && !Notifications_Backlogged(ctx.world) &&
            !cv_replies_held() && BackgroundStages_AcceptsInput(ctx.world)) {
            const uint32_t taken = take_questions_behind(ctx, share_left(), host, hostCtx);
            g_taken_before_block += taken;
            more = more || taken != 0;
        }
    }
    g_taken_before_block = 0;
    // No block follows to send the node states the queries asked for, and
    // while they wait the takes stop.
    if (World* world = g_world) {
        AudioBlockFlag inBlock;
        EngineCore_FlushNotifications(world);
    }
    return more;
}

void cv_ingress_flush_request() {
    if (!CorvLayout_IsInitialized()) return;
    ControlPointers* c = CorvLayout_Control();
    if (!c) return;
    const uint32_t seq = static_cast<uint32_t>(c->in_sequence.load(std::memory_order_acquire));
    block_processor_file::g_flush_below.store(static_cast<int64_t>(seq), std::memory_order_release);
}

void clear_scheduler() {
    using namespace block_processor_file;
    get_scheduler().requestClear();
    g_sequence_reset.store(true, std::memory_order_release);
    g_peak_in.store(0, std::memory_order_relaxed);
    g_peak_out.store(0, std::memory_order_relaxed);
    g_peak_nrt.store(0, std::memory_order_relaxed);
    g_gap_lines.store(0, std::memory_order_relaxed);
    g_corrupt_lines.store(0, std::memory_order_relaxed);
    cv_ingress_reset_lateness();
    if (PerformanceMetrics* m = CorvLayout_Metrics())
        m->scheduler_queue_depth.store(0, std::memory_order_relaxed);
}

void block_processor_reset_drain_state() {
    using namespace block_processor_file;
    g_in_drain_state.last = -1;
    g_taken_before_block = 0;
    g_flush_below.store(-1, std::memory_order_release);
    g_discarding = false;
    g_discard_threshold = 0;
}

void block_processor_request_sequence_reset() {
    block_processor_file::g_sequence_reset.store(true, std::memory_order_release);
}

uint32_t block_processor_publication_period() { return block_processor_file::g_publication_period; }

uint32_t publication_period_for(uint32_t sampleRate, uint32_t blockSize) {
    if (sampleRate == 0 || blockSize == 0) return block_processor_file::kDefaultPublicationPeriod;
    const uint64_t num = uint64_t{sampleRate} + 15 * uint64_t{blockSize};
    const uint64_t den = 30 * uint64_t{blockSize};
    return num < den ? 1u : static_cast<uint32_t>(num / den);
}
