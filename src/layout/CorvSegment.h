// Engine memory layout and shared-memory segment format.
//
// Reader processes outside the server map this layout, so every offset and
// size here is fixed, identical on 32- and 64-bit builds, and pinned by a
// static_assert. Only fixed-width types appear in the records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Engine layout regions (offsets relative to the start of the layout)

inline constexpr uint32_t IN_BUFFER_START = 0;
inline constexpr uint32_t IN_BUFFER_SIZE = 0xC0000;  // 786,432
inline constexpr uint32_t OUT_BUFFER_START = IN_BUFFER_START + IN_BUFFER_SIZE;
inline constexpr uint32_t OUT_BUFFER_SIZE = 0x20000;  // 131,072
inline constexpr uint32_t NRT_OUT_BUFFER_START = OUT_BUFFER_START + OUT_BUFFER_SIZE;
inline constexpr uint32_t NRT_OUT_BUFFER_SIZE = 0x10000;  // 65,536

inline constexpr uint32_t CONTROL_START = NRT_OUT_BUFFER_START + NRT_OUT_BUFFER_SIZE;
inline constexpr uint32_t CONTROL_SIZE = 48;
inline constexpr uint32_t METRICS_START = CONTROL_START + CONTROL_SIZE;
inline constexpr uint32_t METRICS_FIELD_COUNT = 52;
inline constexpr uint32_t METRICS_SIZE = METRICS_FIELD_COUNT * 4;

inline constexpr uint32_t NODE_TREE_START = METRICS_START + METRICS_SIZE;
inline constexpr uint32_t NODE_TREE_HEADER_BYTES = 16;
inline constexpr uint32_t NODE_TREE_ENTRY_BYTES = 72;
inline constexpr uint32_t NODE_TREE_MAX_NODES = 1024;
inline constexpr uint32_t NODE_TREE_SIZE =
    NODE_TREE_HEADER_BYTES + NODE_TREE_MAX_NODES * NODE_TREE_ENTRY_BYTES;

inline constexpr uint32_t NTP_START_TIME_START = NODE_TREE_START + NODE_TREE_SIZE;
inline constexpr uint32_t NTP_START_TIME_SIZE = 8;
inline constexpr uint32_t DRIFT_OFFSET_START = NTP_START_TIME_START + NTP_START_TIME_SIZE;
inline constexpr uint32_t DRIFT_OFFSET_SIZE = 4;
inline constexpr uint32_t GLOBAL_OFFSET_START = DRIFT_OFFSET_START + DRIFT_OFFSET_SIZE;
inline constexpr uint32_t GLOBAL_OFFSET_SIZE = 4;
inline constexpr uint32_t CORVCLOCK_STATE_START = GLOBAL_OFFSET_START + GLOBAL_OFFSET_SIZE;
inline constexpr uint32_t CORVCLOCK_STATE_SIZE = 32;

inline constexpr uint32_t SHM_AUDIO_START = CORVCLOCK_STATE_START + CORVCLOCK_STATE_SIZE;
inline constexpr uint32_t MAX_SHM_AUDIO_BUFFERS = 4;
inline constexpr uint32_t SHM_AUDIO_MASTER_SLOT = 0;
inline constexpr uint32_t SHM_AUDIO_CAPACITY_FRAMES = 48000;
inline constexpr uint32_t SHM_AUDIO_DATA_FLOATS = 96000;
inline constexpr uint32_t SHM_AUDIO_SLOT_HEADER_BYTES = 32;
inline constexpr uint32_t SHM_AUDIO_SLOT_BYTES =
    SHM_AUDIO_SLOT_HEADER_BYTES + SHM_AUDIO_DATA_FLOATS * 4;
inline constexpr uint32_t SHM_AUDIO_SIZE = MAX_SHM_AUDIO_BUFFERS * SHM_AUDIO_SLOT_BYTES;

inline constexpr uint32_t NODE_ID_COUNTER_START = SHM_AUDIO_START + SHM_AUDIO_SIZE;
inline constexpr uint32_t NODE_ID_COUNTER_SIZE = 4;
inline constexpr uint32_t WORLD_OPTIONS_START = NODE_ID_COUNTER_START + NODE_ID_COUNTER_SIZE;
inline constexpr uint32_t WORLD_OPTIONS_COUNT = 18;
inline constexpr uint32_t WORLD_OPTIONS_SIZE = WORLD_OPTIONS_COUNT * 4;
// Keeps the scope area 8-aligned for its 64-bit positions.
inline constexpr uint32_t WORLD_OPTIONS_GAP = 4;

inline constexpr uint32_t SHM_SCOPE_START =
    WORLD_OPTIONS_START + WORLD_OPTIONS_SIZE + WORLD_OPTIONS_GAP;
inline constexpr uint32_t SHM_SCOPE_HEADER_BYTES = 32;
inline constexpr uint32_t SHM_SCOPE_MAX = 32;
inline constexpr uint32_t SHM_SCOPE_RING_FRAMES = 16384;
inline constexpr uint32_t SHM_SCOPE_CHANNELS = 2;
inline constexpr uint32_t SHM_SCOPE_SLOT_HEADER_BYTES = 32;
inline constexpr uint32_t SHM_SCOPE_SLOT_BYTES =
    SHM_SCOPE_SLOT_HEADER_BYTES + SHM_SCOPE_RING_FRAMES * SHM_SCOPE_CHANNELS * 4;
inline constexpr uint32_t SHM_SCOPE_SIZE =
    SHM_SCOPE_HEADER_BYTES + SHM_SCOPE_MAX * SHM_SCOPE_SLOT_BYTES;

inline constexpr uint32_t NATIVE_STATS_START = SHM_SCOPE_START + SHM_SCOPE_SIZE;
inline constexpr uint32_t NATIVE_STATS_SIZE = 36;
// The late blocks by cause, in the twelve bytes after the native statistics
// that had kept the sample clock's 64-bit fields 8-aligned: a reader of the
// older layout finds every field where it was (the metrics block has no
// word left for them).
inline constexpr uint32_t LATE_BLOCKS_START = NATIVE_STATS_START + NATIVE_STATS_SIZE;
inline constexpr uint32_t LATE_BLOCKS_SIZE = 12;
inline constexpr uint32_t SAMPLE_CLOCK_START = LATE_BLOCKS_START + LATE_BLOCKS_SIZE;
inline constexpr uint32_t SAMPLE_CLOCK_SIZE = 32;
inline constexpr uint32_t TOTAL_BUFFER_SIZE = SAMPLE_CLOCK_START + SAMPLE_CLOCK_SIZE;

inline constexpr uint32_t MESSAGE_HEADER_SIZE = 16;
inline constexpr uint32_t MAX_MESSAGE_SIZE = IN_BUFFER_SIZE - MESSAGE_HEADER_SIZE;
inline constexpr uint32_t MESSAGE_MAGIC = 0xDEADBEEFu;
inline constexpr uint32_t PADDING_MAGIC = 0xBADDCAFEu;

static_assert(IN_BUFFER_START == 0 && IN_BUFFER_SIZE == 786432);
static_assert(OUT_BUFFER_START == 786432 && OUT_BUFFER_SIZE == 131072);
static_assert(NRT_OUT_BUFFER_START == 917504 && NRT_OUT_BUFFER_SIZE == 65536);
static_assert(CONTROL_START == 983040);
static_assert(METRICS_START == 983088 && METRICS_SIZE == 208);
static_assert(NODE_TREE_START == 983296 && NODE_TREE_SIZE == 73744);
static_assert(NTP_START_TIME_START == 1057040);
static_assert(DRIFT_OFFSET_START == 1057048);
static_assert(GLOBAL_OFFSET_START == 1057052);
static_assert(CORVCLOCK_STATE_START == 1057056);
static_assert(SHM_AUDIO_START == 1057088 && SHM_AUDIO_SLOT_BYTES == 384032 && SHM_AUDIO_SIZE == 1536128);
static_assert(NODE_ID_COUNTER_START == 2593216);
static_assert(WORLD_OPTIONS_START == 2593220 && WORLD_OPTIONS_SIZE == 72);
static_assert(SHM_SCOPE_START == 2593296 && SHM_SCOPE_SLOT_BYTES == 131104 && SHM_SCOPE_SIZE == 4195360);
static_assert(NATIVE_STATS_START == 6788656);
static_assert(LATE_BLOCKS_START == 6788692);
static_assert(SAMPLE_CLOCK_START == 6788704);
static_assert(TOTAL_BUFFER_SIZE == 6788736);
static_assert(MAX_MESSAGE_SIZE == 786416);
// Regions holding 64-bit words must start 8-aligned.
static_assert(NTP_START_TIME_START % 8 == 0 && CORVCLOCK_STATE_START % 8 == 0);
static_assert(SHM_AUDIO_START % 8 == 0 && SHM_AUDIO_SLOT_BYTES % 8 == 0);
static_assert((NODE_TREE_START + NODE_TREE_HEADER_BYTES) % 8 == 0 && NODE_TREE_ENTRY_BYTES % 8 == 0);
static_assert((SHM_SCOPE_START + SHM_SCOPE_HEADER_BYTES) % 8 == 0 && SHM_SCOPE_SLOT_BYTES % 8 == 0);
static_assert(SAMPLE_CLOCK_START % 8 == 0);

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint64_t>) == 8 && alignof(std::atomic<uint64_t>) == 8,
              "64-bit atomics in the layout must be 8-aligned on every build");

// ---------------------------------------------------------------------------
// Ring control words

enum StatusFlags : uint32_t {
    STATUS_OK = 0,
    STATUS_BUFFER_FULL = 1,
    STATUS_OVERRUN = 2,
    // Named for the browser build; here it fires when the world cannot be built. Kept: the bit is part of the shared segment.
    STATUS_WASM_ERROR = 4,
    STATUS_FRAGMENTED_MSG = 8,
};

struct ControlPointers {
    std::atomic<int32_t> in_head;
    std::atomic<int32_t> in_tail;
    std::atomic<int32_t> out_head;
    std::atomic<int32_t> out_tail;
    std::atomic<int32_t> nrt_out_head;
    std::atomic<int32_t> nrt_out_tail;
    std::atomic<int32_t> in_sequence;
    std::atomic<int32_t> out_sequence;
    std::atomic<int32_t> nrt_out_sequence;
    std::atomic<uint32_t> status_flags;
    std::atomic<int32_t> in_write_lock;
    int32_t reserved;
};
static_assert(sizeof(ControlPointers) == CONTROL_SIZE);
static_assert(offsetof(ControlPointers, in_sequence) == 24);
static_assert(offsetof(ControlPointers, status_flags) == 36);
static_assert(offsetof(ControlPointers, in_write_lock) == 40);

// ---------------------------------------------------------------------------
// Performance metrics. osc_out* counts what clients send into the engine,
// osc_in* what they receive from it.

struct PerformanceMetrics {
    // Engine blocks begun, one per process_audio: a device callback may run
    // several or none, so it is not the engine's count of driver turns.
    std::atomic<uint32_t> process_count;
    std::atomic<uint32_t> messages_processed;
    std::atomic<uint32_t> messages_dropped;
    std::atomic<uint32_t> scheduler_queue_depth;
    std::atomic<uint32_t> scheduler_queue_max;
    std::atomic<uint32_t> scheduler_queue_dropped;
    std::atomic<uint32_t> messages_sequence_gaps;
    // The browser build's count: never counted on Linux; it holds the later fields' offsets.
    std::atomic<uint32_t> wasm_errors;
    std::atomic<uint32_t> scheduler_lates;
    std::atomic<uint32_t> osc_out_messages_sent;
    std::atomic<uint32_t> osc_out_bytes_sent;
    std::atomic<uint32_t> osc_in_messages_received;
    std::atomic<uint32_t> osc_in_bytes_received;
    std::atomic<uint32_t> osc_in_dropped_messages;
    std::atomic<uint32_t> osc_in_corrupted;
    std::atomic<uint32_t> debug_messages_received;
    std::atomic<uint32_t> debug_bytes_received;
    std::atomic<uint32_t> in_buffer_used_bytes;
    std::atomic<uint32_t> out_buffer_used_bytes;
    std::atomic<uint32_t> nrt_out_buffer_used_bytes;
    std::atomic<uint32_t> in_buffer_peak_bytes;
    std::atomic<uint32_t> out_buffer_peak_bytes;
    std::atomic<uint32_t> nrt_out_buffer_peak_bytes;
    std::atomic<int32_t> scheduler_max_late_ms;
    std::atomic<int32_t> scheduler_last_late_ms;
    std::atomic<uint32_t> scheduler_last_late_tick;
    std::atomic<uint32_t> ring_buffer_direct_write_fails;
    std::atomic<uint32_t> link_peers;
    std::atomic<uint32_t> link_tempo_mbpm;
    std::atomic<uint32_t> link_beat_centi;
    std::atomic<uint32_t> link_phase_centi;
    std::atomic<uint32_t> link_playing;
    std::atomic<uint32_t> link_audio_in_channels;
    std::atomic<uint32_t> link_audio_stream_rate;
    std::atomic<uint32_t> link_audio_underruns;
    std::atomic<uint32_t> link_audio_buffered_ms;
    std::atomic<int32_t> link_audio_drift_ppm;
    std::atomic<uint32_t> link_audio_publish;
    std::atomic<uint32_t> link_audio_sinks;
    std::atomic<uint32_t> corvantine_version_major;
    std::atomic<uint32_t> corvantine_version_minor;
    std::atomic<uint32_t> corvantine_version_patch;
    std::atomic<uint32_t> audio_sample_rate;
    std::atomic<uint32_t> audio_block_size;
    std::atomic<uint32_t> audio_output_channels;
    std::atomic<uint32_t> audio_input_channels;
    std::atomic<uint32_t> clock_tempo_mbpm;
    std::atomic<uint32_t> clock_beat_centi;
    std::atomic<uint32_t> clock_phase_centi;
    std::atomic<uint32_t> clock_playing;
    // Blocks that ended after their deadline, on the headless driver or a
    // device; kept across world rebuilds.
    std::atomic<uint32_t> late_blocks;
    // Those of them whose render fitted in the period but that came right
    // after a late block, catching up (late_block_stats has the other causes).
    std::atomic<uint32_t> late_catchup_blocks;
};
static_assert(sizeof(PerformanceMetrics) == METRICS_SIZE);
static_assert(offsetof(PerformanceMetrics, osc_in_corrupted) == 14 * 4);
static_assert(offsetof(PerformanceMetrics, scheduler_max_late_ms) == 23 * 4);
static_assert(offsetof(PerformanceMetrics, link_peers) == 27 * 4);
static_assert(offsetof(PerformanceMetrics, link_audio_drift_ppm) == 36 * 4);
static_assert(offsetof(PerformanceMetrics, corvantine_version_major) == 39 * 4);
static_assert(offsetof(PerformanceMetrics, clock_playing) == 49 * 4);
static_assert(offsetof(PerformanceMetrics, late_blocks) == 50 * 4);
static_assert(offsetof(PerformanceMetrics, late_catchup_blocks) == 51 * 4);

// ---------------------------------------------------------------------------
// Audio taps

struct shm_audio_buffer {
    std::atomic<uint32_t> enabled;
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t capacity_frames;
    std::atomic<uint64_t> write_position;
    uint32_t reserved[2];
    float data[SHM_AUDIO_DATA_FLOATS];
};
static_assert(sizeof(shm_audio_buffer) == SHM_AUDIO_SLOT_BYTES);
static_assert(offsetof(shm_audio_buffer, write_position) == 16);
static_assert(offsetof(shm_audio_buffer, data) == SHM_AUDIO_SLOT_HEADER_BYTES);

// ---------------------------------------------------------------------------
// Scope streams

struct shm_scope_header {
    uint32_t slot_count;
    std::atomic<uint32_t> claimed;
    uint32_t ring_frames;
    std::atomic<uint32_t> change_counter;
    uint32_t reserved[4];
};
static_assert(sizeof(shm_scope_header) == SHM_SCOPE_HEADER_BYTES);

struct shm_scope_stream {
    std::atomic<uint32_t> state;
    uint32_t channels;
    uint32_t capacity_frames;
    uint32_t reserved;
    std::atomic<uint64_t> write_position;
    std::atomic<uint64_t> base_engine_frames;
    float data[SHM_SCOPE_RING_FRAMES * SHM_SCOPE_CHANNELS];
};
static_assert(sizeof(shm_scope_stream) == SHM_SCOPE_SLOT_BYTES);
static_assert(offsetof(shm_scope_stream, write_position) == 16);
static_assert(offsetof(shm_scope_stream, base_engine_frames) == 24);
static_assert(offsetof(shm_scope_stream, data) == SHM_SCOPE_SLOT_HEADER_BYTES);

// ---------------------------------------------------------------------------
// Native statistics: plain stores, readers take each word as a snapshot.

struct native_stats {
    uint32_t synthdefs;
    uint32_t buffers;
    uint32_t buffer_bytes;
    uint32_t cpu_load_avg_centi;
    uint32_t cpu_load_peak_centi;
    uint32_t callback_overruns;
    uint32_t nrt_max_pass_us;
    uint32_t nrt_in_flight_us;
    uint32_t nrt_recent_worst_us;
};
static_assert(sizeof(native_stats) == NATIVE_STATS_SIZE);

// The metrics' late_blocks by cause, where a user can tell what to do about
// them: late_start_blocks ended after their deadline though their render
// fitted in the period and the block before them ended on time (the render
// thread woke late), late_render_blocks took longer than the period to
// render (on a device, every late turn). With the metrics'
// late_catchup_blocks (renders that fitted, right after a late block) the
// three add up to late_blocks. late_worst_us is how far past its deadline
// the latest block of the last second ended, in microseconds (0: none was
// late). Kept across world rebuilds, as late_blocks is.
struct late_block_stats {
    std::atomic<uint32_t> late_start_blocks;
    std::atomic<uint32_t> late_render_blocks;
    std::atomic<uint32_t> late_worst_us;
};
static_assert(sizeof(late_block_stats) == LATE_BLOCKS_SIZE);
static_assert(offsetof(late_block_stats, late_worst_us) == 8);

// ---------------------------------------------------------------------------
// World-option words

namespace tavomir {
enum WorldOpts : uint32_t {
    kNumBuffers = 0,
    kMaxNodes,
    kMaxGraphDefs,
    kMaxWireBufs,
    kNumAudioBusChannels,
    kNumInputBusChannels,
    kNumOutputBusChannels,
    kNumControlBusChannels,
    kBufLength,
    kRealTimeMemorySize,
    kNumRGens,
    kRealTime,
    kMemoryLocking,
    kLoadGraphDefs,
    kSampleRate,
    kVerbosity,
    // A browser build's pool offset: never read on Linux; it holds the shared-memory id's place.
    kWebRtPoolOffset,
    kNativeSharedMemoryID,
};
}  // namespace tavomir
static_assert(tavomir::kNativeSharedMemoryID + 1 == WORLD_OPTIONS_COUNT);

// ---------------------------------------------------------------------------
// Shared-memory segment around the layout

inline constexpr uint32_t SHM_SEGMENT_MAGIC = 0x5C09E008u;
inline constexpr uint32_t SHM_SEGMENT_HEADER_SIZE = 128;
inline constexpr uint32_t SHM_BLOB_OFFSET = SHM_SEGMENT_HEADER_SIZE;
inline constexpr uint32_t SHM_PEER_OFFSET = SHM_BLOB_OFFSET + TOTAL_BUFFER_SIZE;
inline constexpr uint32_t SHM_PEER_HEADER_SIZE = 64;
inline constexpr uint32_t SHM_PEER_CMD_RING_SIZE = 262144;
inline constexpr uint32_t SHM_PEER_REP_RING_SIZE = 131072;
inline constexpr uint32_t SHM_PEER_CMD_RING_OFFSET = SHM_PEER_HEADER_SIZE;  // within the plane
inline constexpr uint32_t SHM_PEER_REP_RING_OFFSET = SHM_PEER_CMD_RING_OFFSET + SHM_PEER_CMD_RING_SIZE;
inline constexpr uint32_t SHM_PEER_PLANE_TOTAL_SIZE =
    SHM_PEER_HEADER_SIZE + SHM_PEER_CMD_RING_SIZE + SHM_PEER_REP_RING_SIZE;
inline constexpr uint32_t SEGMENT_SIZE = SHM_PEER_OFFSET + SHM_PEER_PLANE_TOTAL_SIZE;
inline constexpr uint32_t SHM_PEER_ORIGIN_TOKEN = 0x53484D50u;

static_assert(SHM_PEER_OFFSET == 6788864 && SHM_PEER_OFFSET % 8 == 0);
static_assert(SHM_PEER_REP_RING_OFFSET == 262208);
static_assert(SHM_PEER_PLANE_TOTAL_SIZE == 393280);
static_assert(SEGMENT_SIZE == 7182144);

struct shm_segment_header {
    std::atomic<uint32_t> magic;  // stored last, once the world is up
    uint32_t blob_offset;
    uint32_t blob_size;
    uint32_t in_ring_offset;
    uint32_t in_ring_size;
    uint32_t out_ring_offset;
    uint32_t out_ring_size;
    uint32_t nrt_out_ring_offset;
    uint32_t nrt_out_ring_size;
    uint32_t control_offset;
    uint32_t metrics_offset;
    uint32_t metrics_field_count;
    uint32_t node_tree_offset;
    uint32_t node_tree_header_bytes;
    uint32_t node_tree_entry_bytes;
    uint32_t node_tree_max_nodes;
    uint32_t audio_offset;
    uint32_t audio_slot_count;
    uint32_t audio_slot_bytes;
    uint32_t scope_offset;
    uint32_t scope_max;
    uint32_t scope_header_bytes;
    uint32_t scope_slot_bytes;
    uint32_t scope_slot_header;
    uint32_t scope_ring_frames;
    uint32_t scope_channels;
    uint32_t native_stats_offset;
    uint32_t sample_clock_offset;
    uint32_t peer_offset;  // relative to the segment, the others to the layout
    uint32_t peer_header_bytes;
    uint32_t peer_cmd_ring_bytes;
    uint32_t peer_rep_ring_bytes;
};
static_assert(sizeof(shm_segment_header) == SHM_SEGMENT_HEADER_SIZE);
static_assert(offsetof(shm_segment_header, peer_offset) == 28 * 4);

struct ShmPeerPlaneHeader {
    std::atomic<uint32_t> owner_pid;
    std::atomic<uint32_t> generation;
    std::atomic<int32_t> cmd_head;
    std::atomic<int32_t> cmd_tail;
    std::atomic<int32_t> cmd_sequence;
    std::atomic<int32_t> cmd_write_lock;
    std::atomic<int32_t> rep_head;
    std::atomic<int32_t> rep_tail;
    std::atomic<int32_t> rep_sequence;
    std::atomic<uint32_t> rep_dropped;
    uint32_t cmd_ring_size;
    uint32_t rep_ring_size;
    uint32_t reserved[4];
};
static_assert(sizeof(ShmPeerPlaneHeader) == SHM_PEER_HEADER_SIZE);
static_assert(offsetof(ShmPeerPlaneHeader, rep_dropped) == 36);
static_assert(offsetof(ShmPeerPlaneHeader, cmd_ring_size) == 40);

// Fills a zeroed segment's header words 1..31; the magic stays 0.
inline void shm_segment_header_fill(shm_segment_header* h) {
    h->blob_offset = SHM_BLOB_OFFSET;
    h->blob_size = TOTAL_BUFFER_SIZE;
    h->in_ring_offset = IN_BUFFER_START;
    h->in_ring_size = IN_BUFFER_SIZE;
    h->out_ring_offset = OUT_BUFFER_START;
    h->out_ring_size = OUT_BUFFER_SIZE;
    h->nrt_out_ring_offset = NRT_OUT_BUFFER_START;
    h->nrt_out_ring_size = NRT_OUT_BUFFER_SIZE;
    h->control_offset = CONTROL_START;
    h->metrics_offset = METRICS_START;
    h->metrics_field_count = METRICS_FIELD_COUNT;
    h->node_tree_offset = NODE_TREE_START;
    h->node_tree_header_bytes = NODE_TREE_HEADER_BYTES;
    h->node_tree_entry_bytes = NODE_TREE_ENTRY_BYTES;
    h->node_tree_max_nodes = NODE_TREE_MAX_NODES;
    h->audio_offset = SHM_AUDIO_START;
    h->audio_slot_count = MAX_SHM_AUDIO_BUFFERS;
    h->audio_slot_bytes = SHM_AUDIO_SLOT_BYTES;
    h->scope_offset = SHM_SCOPE_START;
    h->scope_max = SHM_SCOPE_MAX;
    h->scope_header_bytes = SHM_SCOPE_HEADER_BYTES;
    h->scope_slot_bytes = SHM_SCOPE_SLOT_BYTES;
    h->scope_slot_header = SHM_SCOPE_SLOT_HEADER_BYTES;
    h->scope_ring_frames = SHM_SCOPE_RING_FRAMES;
    h->scope_channels = SHM_SCOPE_CHANNELS;
    h->native_stats_offset = NATIVE_STATS_START;
    h->sample_clock_offset = SAMPLE_CLOCK_START;
    h->peer_offset = SHM_PEER_OFFSET;
    h->peer_header_bytes = SHM_PEER_HEADER_SIZE;
    h->peer_cmd_ring_bytes = SHM_PEER_CMD_RING_SIZE;
    h->peer_rep_ring_bytes = SHM_PEER_REP_RING_SIZE;
}

// Typed view of a region of a layout that starts at base.
template <class T>
inline T* CorvLayout_Region(uint8_t* base, uint32_t offset) {
    return reinterpret_cast<T*>(base + offset);
}
