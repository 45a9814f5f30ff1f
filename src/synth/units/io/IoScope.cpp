// Scope and audio-tap writers: ScopeOut fills a world buffer for a reader
// that copies buffers out; ScopeOut2 and AudioOut2 stream into the scope and
// audio-tap slots of the engine layout, which readers in other processes
// follow by each slot's write position.

#include "synth/units/delay/DelayFamily.h"

#include "synth/server/QX_EngineFrames.h"
#include "layout/CorvLayout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavomir {

// The "[scope-diag]" lines are for development: TAVOMIR_DEV_LOG set, not
// empty and not starting with '0' turns them on, read once per process.
bool devLogEnabled()
{
    // A static local is initialised once, even when several threads arrive together, so changing
    // the variable later has no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("TAVOMIR_DEV_LOG");
        return v && v[0] != '\0' && v[0] != '0';
    }();
    return enabled;
}

} // namespace tavomir

// Blocks in which a ScopeOut2 found its slot gone.
std::atomic<int32_t> gScopeOut2DefenseTripCount{0};

namespace delay_ugens {
namespace io_scope_file {
namespace {

struct shm_scope_stream_writer {
    shm_scope_stream* _slot;
};
struct shm_audio_buffer_writer {
    shm_audio_buffer* _buf;
};

struct ScopeOut : public Unit {
    SndBuf* m_buf;
    SndBufUpdates* m_bufupdates;
    // The buffer number last looked up; a different input value causes a new lookup.
    float m_fbufnum;
    // The frame where the next block starts writing.
    uint32 m_framepos;
    // Frames written since `writes` was last raised.
    uint32 m_framecount;
    // Input pointers, one per channel, refreshed on each block. The array is allocated by the
    // first block that needs it.
    const float** mIn;
};

struct ScopeOut2 : public Unit {
    // The handle as filled in by the host. It is kept whole because the destructor has to hand it
    // back.
    ScopeBufferHnd m_buffer;
    shm_scope_stream_writer m_writer;
};

struct AudioOut2 : public Unit {
    shm_audio_buffer_writer m_writer;
    bool m_active;
    // The constructor's own copies: the slot's words may be changed by
    // another party and are never used to index.
    uint32 m_channels;
    uint32 m_capacity;
};

// Input 0 holds the slot number.
constexpr int kAudioOut2FirstChannelInput = 1;

// Process-wide count of "slot released" diagnostics; audio thread only.
int32_t gScopeReleasedNotices = 0;

void diag(const char* inFmt, ...) __attribute__((format(printf, 1, 2)));
void diag(const char* inFmt, ...)
{
    va_list args;
    va_start(args, inFmt);
    std::vfprintf(stderr, inFmt, args);
    va_end(args);
    std::fflush(stderr);
}

// ---- ScopeOut ----

void ScopeOut_next(Unit* inUnit, int n)
{
    auto* u = static_cast<ScopeOut*>(inUnit);
    World* world = u->mWorld;
    const float fbufnum = in0(u, 0);
    // The lookup runs only when the number changes. The fields are replaced together, so the
    // update record belongs to the buffer being written.
    if (fbufnum != u->m_fbufnum) {
        if (world->mNumSndBufs == 0) {
            ft->fClearUnitOutputs(u, n);
            return;
        }
        u->m_buf = buffer_access::findWorldBuffer(u, fbufnum);
        // Update records lie in the same order as the buffers, so the buffer's position in its
        // array finds its record.
        u->m_bufupdates = world->mSndBufUpdates + (u->m_buf - world->mSndBufs);
        u->m_fbufnum = fbufnum;
    }
    SndBuf* buf = u->m_buf;
    // The buffer may lose its data while the unit runs, so this is checked on every block. Writing
    // begins again at frame 0 once there is data.
    if (!buffer_access::hasData(buf)) {
        u->m_framepos = 0;
        return;
    }
    const int32 channels = static_cast<int32>(u->mNumInputs) - 1;
    if (buf->channels != channels) {
        if (world->mVerbosity >= 0 && !u->mDone)
            ft->fPrint("buffer-writing UGen channel mismatch: numInputs %i, yet buffer has %i channels\n", channels,
                       buf->channels);
        // mDone also keeps the message above from being printed on every block.
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    // The number of channels comes from the unit's inputs and does not change, so the array stays
    // the right size when another buffer is chosen.
    if (!u->mIn) {
        u->mIn = static_cast<const float**>(ft->fRTAlloc(world, size_t(channels) * sizeof(float*)));
        if (!u->mIn) {
            allocFailed(u, "ScopeOut_next");
            return;
        }
    }
    const uint32 frames = static_cast<uint32>(buf->frames);
    uint32 pos = u->m_framepos;
    // The buffer under the same number may have become shorter than the position kept from the
    // last block.
    if (pos >= frames) {
        pos = 0;
        u->m_framepos = 0;
    }
    // The buffer is a ring that always holds the newest frames: a client
    // reads it with "/b_getn" whenever it likes, and nothing it does tells
    // the unit to wait, so writing never stops at the end of a pass. Each
    // pass completed raises `writes`, for a reader that counts passes.
    const float** ins = u->mIn;
    for (int32 c = 0; c < channels; ++c)
        ins[c] = in(u, 1 + c);
    float* d = buf->data;
    // A block longer than the buffer wraps as often as it takes.
    uint32 at = pos;
    for (int j = 0; j < n; ++j) {
        float* f = d + size_t(at) * size_t(channels);
        // An audio input advances with j, while a control input repeats its single value across
        // the block.
        for (int32 c = 0; c < channels; ++c)
            f[c] = ins[c][isAudio(u, 1 + c) ? j : 0];
        if (++at >= frames)
            at = 0;
    }
    // The next block goes on where this one ended, also past the end.
    u->m_framepos = at;
    // With 4096 frames and blocks of 64, the 64th block raises `writes`.
    u->m_framecount += uint32(n);
    if (u->m_framecount >= frames) {
        u->m_bufupdates->writes += 1;
        u->m_framecount = 0;
    }
}

void ScopeOut_Ctor(Unit* inUnit)
{
    auto* u = static_cast<ScopeOut*>(inUnit);
    // The pointers are cleared before the wiring check, since the early return would otherwise
    // leave the destructor an unset mIn.
    u->mIn = nullptr;
    u->m_buf = nullptr;
    u->m_bufupdates = nullptr;
    if (!checkWiring(u, 1, 0))
        return;
    // A value no buffer number is expected to have, so that the first block does the lookup.
    u->m_fbufnum = -1e9f;
    u->m_framepos = 0;
    u->m_framecount = 0;
    u->mCalcFunc = ScopeOut_next;
}

void ScopeOut_Dtor(Unit* inUnit)
{
    auto* u = static_cast<ScopeOut*>(inUnit);
    ft->fRTFree(u->mWorld, u->mIn);
}

// ---- ScopeOut2 ----

void ScopeOut2_next(Unit* inUnit, int n)
{
    auto* u = static_cast<ScopeOut2*>(inUnit);
    shm_scope_stream* slot = u->m_writer._slot;
    if (!u->m_buffer.internalData || !slot) {
        gScopeOut2DefenseTripCount.fetch_add(1, std::memory_order_relaxed);
        // Only the first three cases in the process are printed; the atomic counter above goes on
        // counting all of them.
        const int32_t notice = gScopeReleasedNotices++;
        if (notice < 3 && tavomir::devLogEnabled())
            diag("[scope-diag] ScopeOut2_next: slot released mid-life (internalData=%p) \xE2\x80\x94 scope write "
                 "skipped\n",
                 u->m_buffer.internalData);
        return;
    }
    // The signals start at input 3.
    const int c = static_cast<int>(u->mNumInputs) - 3;
    if (c <= 0)
        return;
    const float* first = in(u, 3);
    // With a single signal the second pointer repeats the first, so a two-channel slot gets the
    // same signal on both sides.
    const float* second = c >= 2 ? in(u, 4) : first;
    const int firstStep = isAudio(u, 3) ? 1 : 0;
    const int secondStep = c >= 2 ? (isAudio(u, 4) ? 1 : 0) : firstStep;
    const uint64_t now = g_engine_frames.load(std::memory_order_acquire);
    if (n == 0)
        return;
    // The position follows the engine's clock and not the number of blocks written. The first
    // write stores the clock as the base; with base 1000 and clock 1064 the position is 64. Blocks
    // that were skipped thus leave a gap in position instead of shifting later samples. If the
    // clock is not past the base, writing goes on from the last position.
    const uint64_t wp = slot->write_position.load(std::memory_order_acquire);
    uint64_t pos;
    if (wp == 0) {
        slot->base_engine_frames.store(now, std::memory_order_release);
        pos = 0;
    } else {
        const uint64_t base = slot->base_engine_frames.load(std::memory_order_acquire);
        pos = base < now ? now - base : wp;
    }
    // Both words lie in the slot that other processes can reach, and both size the index below.
    // Each is read once into a local and replaced when out of range: the capacity by the full
    // ring, the channel count by 2.
    const uint32 capWord = slot->capacity_frames;
    const uint64_t cap = (capWord >= 1 && capWord <= SHM_SCOPE_RING_FRAMES) ? capWord : SHM_SCOPE_RING_FRAMES;
    const uint32 chWord = slot->channels;
    const uint32 ch = (chWord == 1 || chWord == 2) ? chWord : 2;
    uint64_t at = pos % cap;
    float* data = slot->data;
    for (int j = 0; j < n; ++j) {
        data[at * ch] = first[j * firstStep];
        if (ch == 2)
            data[at * 2 + 1] = second[j * secondStep];
        if (++at >= cap)
            at = 0;
    }
    // Published after the samples with release order, so a reader that loads this position with
    // acquire also sees the samples before it. It counts frames without wrapping; only the index
    // into the data wraps.
    slot->write_position.store(pos + uint64_t(n), std::memory_order_release);
}

void ScopeOut2_Ctor(Unit* inUnit)
{
    auto* u = static_cast<ScopeOut2*>(inUnit);
    // Both fields are cleared before anything can fail, so that the destructor can tell from
    // internalData whether there is a slot to give back.
    u->m_writer._slot = nullptr;
    u->m_buffer = ScopeBufferHnd{};
    if (!checkWiring(u, 2, 0))
        return;
    const int c = static_cast<int>(u->mNumInputs) - 3;
    const int32 index = trunc32(in0(u, 0));
    const bool ok = ft->fGetScopeBuffer(u->mWorld, index, c, trunc32(in0(u, 1)), u->m_buffer);
    if (tavomir::devLogEnabled())
        diag("[scope-diag] ScopeOut2_Ctor: unit=%p scopeNum=%u ch=%u result=%s slot=%p\n", static_cast<void*>(u),
             static_cast<unsigned>(index), static_cast<unsigned>(c), ok ? "OK" : "FAIL", u->m_buffer.internalData);
    if (ok) {
        u->m_writer._slot = static_cast<shm_scope_stream*>(u->m_buffer.internalData);
        u->mCalcFunc = ScopeOut2_next;
        return;
    }
    if (u->mWorld->mVerbosity >= 0 && !u->mDone)
        ft->fPrint("ScopeOut2: Requested scope buffer unavailable! (index: %d, channels: %d)\n", index, c);
    // Without a slot the unit stays in the graph and does nothing but clear its outputs.
    u->mCalcFunc = ft->fClearUnitOutputs;
}

void ScopeOut2_Dtor(Unit* inUnit)
{
    auto* u = static_cast<ScopeOut2*>(inUnit);
    if (tavomir::devLogEnabled())
        diag("[scope-diag] ScopeOut2_Dtor: unit=%p internalData=%p data=%p\n", static_cast<void*>(u),
             u->m_buffer.internalData, static_cast<void*>(u->m_buffer.data));
    // Only a slot that was really obtained is released.
    if (u->m_buffer.internalData)
        ft->fReleaseScopeBuffer(u->mWorld, u->m_buffer);
}

// ---- AudioOut2 ----

void AudioOut2_next(Unit* inUnit, int n)
{
    auto* u = static_cast<AudioOut2*>(inUnit);
    shm_audio_buffer* slot = u->m_writer._buf;
    if (!u->m_active || n == 0 || !slot)
        return;
    // The position is kept in the slot and not in the unit, and it counts all frames since the
    // constructor set it to 0.
    const uint64_t wp = slot->write_position.load(std::memory_order_acquire);
    const uint64_t cap = u->m_capacity;
    const uint32 ch = u->m_channels;
    const float* sigs[2] = {in(u, kAudioOut2FirstChannelInput),
                            ch > 1 ? in(u, kAudioOut2FirstChannelInput + 1) : nullptr};
    // A step of 0 repeats a control input's one value for the whole block.
    const int steps[2] = {isAudio(u, kAudioOut2FirstChannelInput) ? 1 : 0,
                          ch > 1 && isAudio(u, kAudioOut2FirstChannelInput + 1) ? 1 : 0};
    // The remainder keeps the index inside the ring whatever position the slot holds.
    uint64_t at = wp % cap;
    float* data = slot->data;
    for (int j = 0; j < n; ++j) {
        float* f = data + at * ch;
        for (uint32 c = 0; c < ch; ++c)
            f[c] = sigs[c][j * steps[c]];
        if (++at >= cap)
            at = 0;
    }
    // The new position goes out last, so a reader that acquires it does not get ahead of the
    // samples.
    slot->write_position.store(wp + uint64_t(n), std::memory_order_release);
}

void AudioOut2_Ctor(Unit* inUnit)
{
    auto* u = static_cast<AudioOut2*>(inUnit);
    u->m_writer._buf = nullptr;
    u->m_active = false;
    u->m_channels = 0;
    u->m_capacity = 0;
    const double v = u->mNumInputs > 0 ? static_cast<double>(in0(u, 0)) : 0.0;
    // Converting a NaN or an out-of-range value to an integer is undefined in C++, so the value is
    // tested before the cast.
    const int64_t wide = (std::isfinite(v) && std::fabs(v) < 9.2e18) ? static_cast<int64_t>(v) : INT64_MIN;
    // A negative number wraps to a large one, -1 to 4294967295, so the single upper bound below
    // turns it down.
    const uint32 s = static_cast<uint32>(static_cast<uint64_t>(wide));
    const int r = static_cast<int>(u->mNumInputs) - 1;
    // A slot takes at most two channels, so further signals are ignored. With no inputs at all r
    // is -1 and c is 0, which the test below rejects.
    const int c = std::clamp(r, 0, 2);
    if (g_shm_audio_buffers && s < MAX_SHM_AUDIO_BUFFERS && c > 0) {
        shm_audio_buffer* slot = g_shm_audio_buffers + s;
        u->m_writer._buf = slot;
        u->m_channels = static_cast<uint32>(c);
        u->m_capacity = SHM_AUDIO_CAPACITY_FRAMES;
        slot->channels = static_cast<uint32>(c);
        slot->capacity_frames = SHM_AUDIO_CAPACITY_FRAMES;
        const double rate = u->mRate->mSampleRate;
        // A rate that does not fit an unsigned 32-bit word, or is not positive, is stored as 0;
        // NaN fails the comparisons and gives 0 too.
        slot->sample_rate = (rate > 0.0 && rate < 4294967296.0) ? static_cast<uint32>(rate) : 0;
        slot->write_position.store(0, std::memory_order_release);
        std::memset(slot->data, 0, sizeof(slot->data));
        // Set last with release order: a reader that acquires a 1 here also sees the channel
        // count, capacity, rate and cleared samples written above.
        slot->enabled.store(1, std::memory_order_release);
        u->m_active = true;
        u->mCalcFunc = AudioOut2_next;
        return;
    }
    if (u->mWorld->mVerbosity >= 0)
        ft->fPrint("AudioOut2: bad params (slot=%u channels=%d) \xE2\x80\x94 skipping\n", s, r);
    u->mCalcFunc = ft->fClearUnitOutputs;
}

void AudioOut2_Dtor(Unit* inUnit)
{
    auto* u = static_cast<AudioOut2*>(inUnit);
    // Only a unit that took its slot switches it off, so one whose constructor failed cannot
    // disable a slot in use by another.
    if (u->m_active && u->m_writer._buf)
        u->m_writer._buf->enabled.store(0, std::memory_order_release);
}

const UnitRow kKinds[] = {
    {"ScopeOut", sizeof(ScopeOut), ScopeOut_Ctor, ScopeOut_Dtor, 0},
    {"ScopeOut2", sizeof(ScopeOut2), ScopeOut2_Ctor, ScopeOut2_Dtor, 0},
    {"AudioOut2", sizeof(AudioOut2), AudioOut2_Ctor, AudioOut2_Dtor, 0},
};

} // namespace
} // namespace io_scope_file

// The span refers to a static table, so it stays valid for the life of the process.
std::span<const UnitRow> scopeKinds() { return io_scope_file::kKinds; }

} // namespace delay_ugens
