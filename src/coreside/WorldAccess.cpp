/*
 * Points a world's sample buffers at memory the caller supplies, and exposes the audio buses of
 * the current world. Buffer installation works on the world passed in, while the bus functions
 * read g_world and fall back to fixed values when it is null. Nothing here takes a lock.
 */
#include "coreside/WorldAccess.h"

#include <cstring>

#include "log/EngineLog.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

namespace world_access_file {
namespace {

constexpr int kGuardFrames = 3;

// Largest power of two not above the count, minus one: 6 samples give p = 4 and mask 3. Comparing
// with half the count keeps p from overflowing.
int32_t mask_for(int32_t samples) {
    uint32_t p = 1;
    while (p <= static_cast<uint32_t>(samples) / 2) p <<= 1;
    return static_cast<int32_t>(p) - 1;
}

}  // namespace
}  // namespace world_access_file

World* g_world = nullptr;

int buffer_set_data(World* world, int bufnum, float* data, int numFrames, int numChannels,
                    double sampleRate, bool hasGuardSamples) {
    if (!world || !data) {
        cv_log("[buffer_set_data] Error: NULL world or data pointer\n");
        return -1;
    }
    if (bufnum < 0 || static_cast<uint32_t>(bufnum) >= world->mNumSndBufs) {
        cv_log("[buffer_set_data] Error: Invalid buffer number %d (max: %d)\n", bufnum,
               static_cast<int>(world->mNumSndBufs) - 1);
        return -1;
    }
    if (numFrames <= 0 || numChannels <= 0) {
        cv_log("[buffer_set_data] Error: Invalid dimensions (frames: %d, channels: %d)\n",
               numFrames, numChannels);
        return -1;
    }
    // Widened before multiplying: 65536 frames of 32768 channels make 2^31, one more than the
    // int32_t field holds.
    const int64_t samples = int64_t{numFrames} * numChannels;
    if (samples > INT32_MAX) {
        cv_log("[buffer_set_data] Error: Invalid dimensions (frames: %d, channels: %d)\n",
               numFrames, numChannels);
        return -1;
    }
    SndBuf& nrt = world->mSndBufsNonRealTimeMirror[bufnum];
    nrt.channels = numChannels;
    // The samples are not copied, so the memory must outlive its use here. With guards, stereo
    // data starts 6 floats in, and numFrames must not count the guard frames.
    nrt.data = hasGuardSamples ? data + size_t(world_access_file::kGuardFrames) * size_t(numChannels) : data;
    nrt.samplerate = sampleRate;
    nrt.frames = numFrames;
    nrt.samples = static_cast<int32_t>(samples);
    nrt.mask = world_access_file::mask_for(nrt.samples);
    nrt.mask1 = nrt.mask - 1;
    nrt.coord = 0;
    nrt.sndfile = nullptr;
    nrt.sampledur = 1.0 / sampleRate;
    // The mirror is filled completely first, then copied whole, so both records agree.
    world->mSndBufs[bufnum] = nrt;
    world->mSndBufUpdates[bufnum].writes += 1;
    return 0;
}

float* get_audio_bus_pool() { return g_world ? g_world->mAudioBus : nullptr; }

uint32_t get_audio_bus_count() { return g_world ? g_world->mNumAudioBusChannels : 0; }

uint32_t get_audio_num_output_buses() { return g_world ? g_world->mNumOutputs : 0; }

uint32_t get_audio_num_input_buses() { return g_world ? g_world->mNumInputs : 0; }

uint32_t get_audio_first_private_bus_idx() {
    return g_world ? g_world->mNumOutputs + g_world->mNumInputs : 0x7FFFFFFFu;
}

uint32_t get_audio_buffer_samples() {
    return g_world ? static_cast<uint32_t>(g_world->mBufLength) : 128u;
}

void touch_audio_bus_for_next_block(uint32_t busIndex) {
    World* w = g_world;
    if (!w || !w->mAudioBusTouched || busIndex >= w->mNumAudioBusChannels) return;
    // Stamped one block ahead, so the mark matches the counter once it next advances.
    w->mAudioBusTouched[busIndex] = w->mBufCounter + 1;
}
