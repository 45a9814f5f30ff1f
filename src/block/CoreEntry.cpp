/*
 * Forwards the host's flat calls to an engine core known here only as four registered function
 * pointers. Start-up writes the sizing words into the layout and then calls the bring-up hook,
 * which reads them back. Ticks, takes and the input lookup each load their own hook and fall back
 * to a fixed answer while it is null, so a host may call before registration.
 */
#include "block/CoreEntry.h"

#include <atomic>

#include "layout/CorvLayout.h"

namespace core_entry_file {
namespace {

// Static storage, so the address stays the same when the world is rebuilt; 131072 floats hold 1024
// channels of 128 samples.
alignas(64) float g_output_area[CV_OUTPUT_AREA_FLOATS];

std::atomic<void (*)(double)> g_bring_up{nullptr};
std::atomic<bool (*)(double, uint32_t, uint32_t)> g_run_block{nullptr};
std::atomic<bool (*)()> g_take_commands{nullptr};
std::atomic<float* (*)()> g_audio_in{nullptr};

// Rounds to the nearest whole rate, 44099.6 becoming 44100, and saturates at the top because
// converting an out-of-range double to an integer is undefined.
uint32_t rate_word(double sampleRate) {
    const double r = sampleRate + 0.5;
    // Written as a negated comparison because every comparison with NaN is false; r >= 0.0 negated
    // therefore catches it too.
    if (!(r >= 0.0)) return 0;  // negative or NaN
    if (r >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace core_entry_file

void cv_set_engine_core_hooks(const CvEngineCoreHooks& hooks) {
    using namespace core_entry_file;
    g_bring_up.store(hooks.bringUp, std::memory_order_release);
    g_run_block.store(hooks.runBlock, std::memory_order_release);
    g_take_commands.store(hooks.takeCommands, std::memory_order_release);
    g_audio_in.store(hooks.audioIn, std::memory_order_release);
}

float* cv_output_area() { return core_entry_file::g_output_area; }

void cv_init(const CvWorldOptions* o, double sampleRate) {
    if (!o) return;
    uint32_t* w = CorvLayout_Region<uint32_t>(CorvLayout_ChooseBase(), WORLD_OPTIONS_START);
    using namespace tavomir;
    w[kNumBuffers] = o->num_buffers;
    w[kMaxNodes] = o->max_nodes;
    w[kMaxGraphDefs] = o->max_graph_defs;
    w[kMaxWireBufs] = o->max_wire_bufs;
    w[kNumAudioBusChannels] = o->num_audio_bus_channels;
    w[kNumInputBusChannels] = o->num_input_bus_channels;
    w[kNumOutputBusChannels] = o->num_output_bus_channels;
    w[kNumControlBusChannels] = o->num_control_bus_channels;
    w[kBufLength] = o->buf_length;
    w[kRealTimeMemorySize] = o->real_time_memory_size;
    w[kNumRGens] = o->num_rgens;
    w[kRealTime] = 0;
    w[kMemoryLocking] = 0;
    w[kLoadGraphDefs] = o->load_graph_defs;
    w[kSampleRate] = core_entry_file::rate_word(sampleRate);
    w[kVerbosity] = o->verbosity;
    w[kWebRtPoolOffset] = 0;  // the browser build's word; unread on Linux
    w[kNativeSharedMemoryID] = o->shared_memory_id;
    // Runs last, since the bring-up builds its options from the words stored above.
    if (auto up = core_entry_file::g_bring_up.load(std::memory_order_acquire)) up(sampleRate);
}

bool cv_tick(double ntpNow, uint32_t outChannels, uint32_t inChannels) {
    auto run = core_entry_file::g_run_block.load(std::memory_order_acquire);
    // Without a hook the tick reports success, as there is no block that could have failed.
    return run ? run(ntpNow, outChannels, inChannels) : true;
}

bool cv_take_commands() {
    auto take = core_entry_file::g_take_commands.load(std::memory_order_acquire);
    return take && take();
}

const float* cv_audio_out() { return CorvLayout_IsInitialized() ? core_entry_file::g_output_area : nullptr; }

float* cv_audio_in() {
    if (!CorvLayout_IsInitialized()) return nullptr;
    auto in = core_entry_file::g_audio_in.load(std::memory_order_acquire);
    return in ? in() : nullptr;
}
