// The sampled piano: one voice stepping through fifteen recorded keygroups
// of the host's table at the played pitch, with a looped tail, an
// exponential decay, a one-pole low-pass and a short comb for width.

#include "synth/units/effect/EffectPianoWavetable.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/server/QX_Library.h"
#include "QX_PlugIn.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace effect_piano_file {
namespace {

// Turns a gate and a set of control inputs into a stereo piano note. A rising gate makes the
// process function call noteOn, which reads the inputs once and fills the voice with a keygroup,
// step, envelope, filter and pan; the sample loop then only advances that voice. A falling gate
// just swaps in a faster decay. All voices read one shared table pointer set by the host, while
// each unit owns its comb buffer from constructor to destructor.
InterfaceTable* ft = nullptr;

// The host's table; never owned here.
const int16_t* gPianoData = nullptr;

// The highest index a voice reads is one past the last keygroup's end.
constexpr size_t kPianoMinSamples = 586347;

// root is the note at which the recording plays untransposed and high the last note the group
// serves. pos and end are table indices, and loop is the length stepped back once a voice passes
// end.
struct KGRP {
    int32 root, high, pos, end, loop;
};

constexpr KGRP kgrp[15] = {
    {36, 37, 0, 36275, 14774},           {40, 41, 36278, 83135, 16268},   {43, 45, 83137, 146756, 33541},
    {48, 49, 146758, 204997, 21156},     {52, 53, 204999, 244908, 17191}, {55, 57, 244910, 290978, 23286},
    {60, 61, 290980, 342948, 18002},     {64, 65, 342950, 391750, 19746}, {67, 69, 391752, 436915, 22253},
    {72, 73, 436917, 468807, 8852},      {76, 77, 468809, 492772, 9693},  {79, 81, 492774, 532293, 10596},
    {84, 85, 532295, 560192, 6011},      {88, 89, 560194, 574121, 3414},  {93, 999, 574123, 586343, 2399},
};

struct VOICE {
    int32 delta, frac, pos, end, loop;
    float env, dec, f0, f1, ff, outl, outr;
    int32 note;
};

struct MdaPiano : public Unit {
    float prevgate;
    int32 note;
    int32 cpos;
    VOICE voice;
    float* comb;
    float cdep, width, trim;
    int32 cmax, size, sustain;
    float tune, fine, random, stretch, muff, muffvel, sizevel, velsens, volume;
};

using unit_access::saturate32;

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }

// Inputs read here are frozen until the next rising gate, so changing the frequency during a note
// has no effect. The volume and muff set by the constructor must already be in place.
void noteOn(MdaPiano* u)
{
    const double sampleDur = u->mRate->mSampleDur;
    VOICE& v = u->voice;
    const float freq = in0(u, 0), velocity = in0(u, 2), decay = in0(u, 3), hardness = in0(u, 5);
    const float velHard = in0(u, 6), tone = in0(u, 7), velTone = in0(u, 8), curve = in0(u, 9);
    const float stereo = in0(u, 10), fineIn = in0(u, 11), randomIn = in0(u, 12), stretchIn = in0(u, 13);

    // Notes beyond the keyboard saturate instead of wrapping.
    int32 note = saturate32(12.f * std::log2(freq * 0.0022727272f) + 69.f + 0.5f);
    note = std::clamp(note, 0, 1 << 16);
    u->note = note;
    u->size = saturate32(12.f * hardness - 6.f);
    u->sizevel = 0.12f * velHard;
    u->muffvel = 5.f * velTone * velTone;
    u->velsens = 1.f + 2.f * curve;
    // Steepens the low part of the curve without a jump: at 0.25 the correction is zero and
    // velsens is 1.5, while at 0 it is 0.25.
    if (curve < 0.25f)
        u->velsens -= 0.75f - 3.f * curve;
    u->fine = fineIn - 0.5f;
    u->random = 0.077f * randomIn * randomIn;
    u->stretch = 0.000434f * (stretchIn - 0.5f);
    u->cdep = stereo * stereo;
    u->trim = 1.5f - 0.79f * u->cdep;
    u->width = std::min(0.04f * stereo, 0.03f);

    const float d60 = static_cast<float>(note - 60);
    // Detuning in semitones, fixed for each note rather than drawn anew: note 64 gives 16 % 13 -
    // 6.5 = -3.5 times random. The 64-bit product is needed because the clamp lets notes reach
    // 65536.
    float t = u->random * (static_cast<float>((int64_t(note - 60) * (note - 60)) % 13) - 6.5f) + u->fine;
    // Stretch grows with the square of the distance: stretchIn 1 raises note 108 by about half a
    // semitone.
    if (note > 60)
        t += u->stretch * d60 * d60;

    const int32 vel = saturate32(velocity);
    // Harder playing raises size, and the sum is taken in double so that it saturates instead of
    // overflowing.
    if (vel > 40)
        u->size = saturate32(double(u->size) + double(saturate32(static_cast<float>(vel - 40) * u->sizevel)));

    int k = 0;
    // A larger size keeps a lower keygroup in use for longer, which is then transposed up: note 62
    // takes root 64 at size 0 but root 60 at size 3. The last group catches whatever remains.
    while (k < 14 && int64_t(kgrp[k].high) + u->size < note)
        ++k;
    const float arg = static_cast<float>(note - kgrp[k].root) + t;
    const float step = static_cast<float>(sampleDur * 22050.0 * std::exp(0.05776226505 * double(arg)));
    // A step longer than the loop could carry the voice past the keygroup.
    const double maxDelta = double(kgrp[k].loop) * 65536.0;
    // Table step in 16.16 fixed point: at 44100 Hz a note on its root advances half a table
    // sample, or about 32768.
    v.delta = saturate32(std::min(double(65536.f * step), maxDelta));
    // The wrap in the sample loop guards only the upper end, so a negative step would walk below
    // the keygroup.
    if (v.delta < 0)
        v.delta = 0;
    v.pos = kgrp[k].pos;
    v.end = kgrp[k].end;
    v.loop = kgrp[k].loop;
    v.frac = 0;
    // Velocity 100 with velsens 1 starts the envelope at 1.5 * 0.78 = 1.17.
    v.env = (u->velsens + 0.5f) * std::pow(0.0078f * static_cast<float>(vel), u->velsens);
    const float w = std::max(0.25f * static_cast<float>(note) + 55.f,
                             static_cast<float>(vel - 64) * u->muffvel + tone * tone * u->muff + 50.f);
    // The coefficient is w squared over the sample rate; 210 squared is 44100, so the two cases
    // meet there.
    v.ff = w <= 210.f ? static_cast<float>(sampleDur * double(w * w)) : static_cast<float>(sampleDur * 44100.0);
    v.note = note;
    v.f0 = v.f1 = 0.f;
    const float y = u->trim * u->volume;
    const float z = static_cast<float>(std::clamp(note, 12, 108));
    v.outr = y + (z - 60.f) * (y * u->width);
    // The channel gains always add up to 2y. Stereo 0.5 and note 72 give 1.24y right and 0.76y
    // left.
    v.outl = 2.f * y - v.outr;
    float kd = 2.f * decay;
    // Gentler slope for short decays, meeting the plain one at decay 0.5, where both give 1.
    if (kd < 1.f)
        kd = kd + 0.25f - 0.5f * decay;
    // Factor applied to the envelope per sample; higher notes fade faster, with notes below 44
    // treated as 44.
    v.dec = static_cast<float>(
        std::exp(-sampleDur * std::exp(double(0.033f * std::max(z, 44.f) - 0.6f - kd))));
}

void MdaPiano_next(Unit* inUnit, int n)
{
    auto* u = static_cast<MdaPiano*>(inUnit);
    float* outL = u->mOutBuf[0];
    float* outR = u->mOutBuf[1];
    const float gate = in0(u, 1);
    const int16_t* table = gPianoData;
    if (!table) {
        std::fill(outL, outL + n, 0.f);
        std::fill(outR, outR + n, 0.f);
        // The gate is still tracked, so a gate already high when a table arrives does not start a
        // note.
        u->prevgate = gate;
        return;
    }
    if (u->prevgate > 0.f && gate <= 0.f) {
        // Input 14 is consulted only in the call where the gate falls. If it is positive, or the
        // note is above 93, the note keeps its own decay.
        if (!(in0(u, 14) > 0.f) && u->note <= 93)
            u->voice.dec = static_cast<float>(std::exp(
                -u->mRate->mSampleDur * std::exp(2.0 + 0.017 * u->note - 2.0 * double(in0(u, 4)))));
    } else if (u->prevgate <= 0.f && gate > 0.f) {
        noteOn(u);
    }

    VOICE& v = u->voice;
    float* comb = u->comb;
    int32 cpos = u->cpos;
    const int32 cmax = u->cmax;
    const float cdep = u->cdep;
    for (int j = 0; j < n; ++j) {
        if (v.end == 0) { // no note yet
            outL[j] = outR[j] = 0.f;
            continue;
        }
        const int32 s = v.frac + v.delta;
        v.pos += s >> 16;
        v.frac = s & 0xFFFF;
        // noteOn limits the step to one loop length, so a single subtraction normally suffices: in
        // the root 60 group, 342950 becomes 324948.
        while (v.pos > v.end)
            v.pos -= v.loop;
        const int32 a = table[v.pos];
        const int32 b = table[v.pos + 1];
        // Linear interpolation; the 64-bit product is needed because a 16-bit difference times a
        // 16-bit fraction can exceed 32 bits.
        const int32 i = a + static_cast<int32>((int64_t(b - a) * v.frac) >> 16);
        const float x = static_cast<float>(i) * v.env * 3.0517578125e-05f;
        v.env *= v.dec;
        v.f0 = v.f0 + v.ff * ((v.f1 + x) - v.f0);
        v.f1 = x;
        const float l = v.outl * v.f0;
        const float r = v.outr * v.f0;
        comb[cpos] = l + r;
        cpos = (cpos + 1) & cmax;
        // After the increment, cpos points at the oldest entry, written cmax samples ago. Adding
        // it left and subtracting it right leaves the mono sum unchanged.
        const float c = cdep * comb[cpos];
        outL[j] = l + c;
        outR[j] = r - c;
    }
    u->cpos = cpos;
    u->prevgate = gate;
}

void MdaPiano_Ctor(Unit* inUnit)
{
    auto* u = static_cast<MdaPiano*>(inUnit);
    // Cleared before any early return, because the destructor frees whatever non-null pointer it
    // finds.
    u->comb = nullptr;
    u->voice = VOICE{};
    if (u->mNumInputs < 15 || u->mNumOutputs < 2) {
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    u->prevgate = 0.f;
    u->note = 0;
    u->voice.env = 0.f;
    u->voice.dec = 0.99f;
    u->volume = 0.2f;
    u->muff = 160.f;
    u->sustain = 0;
    u->cpos = 0;
    u->cdep = 0.f;
    u->comb = static_cast<float*>(ft->fRTAlloc(u->mWorld, 256 * sizeof(float)));
    if (!u->comb) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "MdaPiano_Ctor");
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    std::memset(u->comb, 0, 256 * sizeof(float));
    // Used as an index mask, so it must be a power of two minus one and stay within the 256
    // allocated floats. The longer ring keeps the delay near 3 ms at high rates.
    u->cmax = u->mRate->mSampleRate > 64000.0 ? 255 : 127;
    u->mCalcFunc = MdaPiano_next;
    // If the gate is already high, the note starts here, and the stored gate keeps the first block
    // from starting it again.
    MdaPiano_next(u, 1);
}

void MdaPiano_Dtor(Unit* inUnit)
{
    auto* u = static_cast<MdaPiano*>(inUnit);
    if (u->comb)
        ft->fRTFree(u->mWorld, u->comb);
}

} // namespace
} // namespace effect_piano_file

extern "C" void corvantine_set_piano_wavetable(const int16_t* data, size_t count)
{
    // A null or short table clears the pointer, which silences running units as well. Only the
    // pointer is kept, so the host must keep the data alive while units play.
    effect_piano_file::gPianoData = data && count > effect_piano_file::kPianoMinSamples ? data : nullptr;
}

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kMdaInputs[] = {
    {"MdaPiano", 15}
};

void Mda_Load(InterfaceTable* inTable)
{
    effect_piano_file::ft = inTable;
    // The destructor is registered because each unit holds a pool block for its comb.
    effect_piano_file::ft->fDefineUnit("MdaPiano", sizeof(effect_piano_file::MdaPiano), effect_piano_file::MdaPiano_Ctor, effect_piano_file::MdaPiano_Dtor, 0);
    DeclareUnitInputs(kMdaInputs);
}
