// Server, synth and buffer information units: facts of the server, the synth
// and a buffer, written once when the unit is built or every block.

#include "synth/units/delay/DelayFamily.h"

namespace delay_ugens {
namespace info_server_file {
namespace {

using buffer_access::lookupBuffer;

// State behind the buffer units. bufInfoCtor and bufInfoNext cast a plain Unit to this type, so
// each row in kKinds that uses them has to give sizeof(BufInfoUnit); with sizeof(Unit) the fields
// would lie past the unit's memory.
struct BufInfoUnit : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
};

// Writes only the first sample of output 0; a unit declared without outputs is left alone.
inline void put(Unit* u, float inValue)
{
    if (u->mNumOutputs > 0)
        out(u, 0)[0] = inValue;
}

// ---- server and synth facts, written once ----

void ControlRate_Ctor(Unit* u) { put(u, static_cast<float>(u->mRate->mBufRate)); }
// Taken from the synth's full-rate record, not from u->mRate, so the answer does not depend on the
// rate this unit itself runs at.
void SampleRate_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mSampleRate)); }
void SampleDur_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mSampleDur)); }
// Unlike SampleDur, this reads the unit's own rate record.
void ControlDur_Ctor(Unit* u) { put(u, static_cast<float>(u->mRate->mBufDuration)); }
void SubsampleOffset_Ctor(Unit* u) { put(u, u->mParent->mSubsampleOffset); }
void RadiansPerSample_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mRadiansPerSample)); }
void BlockSize_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mFullRate->mBufLength)); }
void NumInputBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumInputs)); }
void NumOutputBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumOutputs)); }
void NumAudioBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumAudioBusChannels)); }
void NumControlBuses_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumControlBusChannels)); }
void NumBuffers_Ctor(Unit* u) { put(u, static_cast<float>(u->mWorld->mNumSndBufs)); }
void NodeID_Ctor(Unit* u) { put(u, static_cast<float>(u->mParent->mNode.mID)); }

// Reads the count afresh on each call, since synths come and go while this one plays.
void NumRunningSynths_next(Unit* u, int) { put(u, static_cast<float>(u->mWorld->mNumGraphs)); }
void NumRunningSynths_Ctor(Unit* u)
{
    // Without an input the unit's own rate tells whether it follows the count.
    const int rate = u->mNumInputs > 0 ? inRate(u, 0) : u->mCalcRate;
    // At scalar rate no calc function is installed, so the output keeps the count taken at
    // construction.
    if (rate != calc_ScalarRate)
        u->mCalcFunc = NumRunningSynths_next;
    NumRunningSynths_next(u, 1);
}

// ---- buffer facts, at construction and every block ----

template <float (*Property)(const SndBuf*, const Unit*)>
void bufInfoNext(Unit* inUnit, int)
{
    auto* u = static_cast<BufInfoUnit*>(inUnit);
    // The buffer number is read every block, so a running synth can switch buffers; with no input
    // wired it is buffer 0.
    const float f = u->mNumInputs > 0 ? in0(u, 0) : 0.f;
    // The Property functions dereference this pointer without a null test, so they rely on
    // lookupBuffer returning a buffer for whatever number arrives.
    SndBuf* buf = lookupBuffer(u, f);
    put(u, Property(buf, u));
}

template <float (*Property)(const SndBuf*, const Unit*)>
void bufInfoCtor(Unit* inUnit)
{
    auto* u = static_cast<BufInfoUnit*>(inUnit);
    u->mCalcFunc = bufInfoNext<Property>;
    // Set before the first lookup below, which is handed this unit; being negative, the value
    // matches no real buffer index.
    u->m_fbufnum = -1e9f;
    bufInfoNext<Property>(u, 1);
}

float sampleRateOf(const SndBuf* b, const Unit*) { return static_cast<float>(b->samplerate); }
float rateScaleOf(const SndBuf* b, const Unit* u)
{
    // Buffer rate over the synth's rate: a 44100 Hz buffer in a 48000 Hz synth gives 0.91875.
    return static_cast<float>(b->samplerate * u->mParent->mFullRate->mSampleDur);
}
// A float holds whole numbers exactly up to 16777216; larger counts are rounded to a nearby value.
float samplesOf(const SndBuf* b, const Unit*) { return static_cast<float>(static_cast<uint32>(b->samples)); }
float framesOf(const SndBuf* b, const Unit*) { return static_cast<float>(static_cast<uint32>(b->frames)); }
float channelsOf(const SndBuf* b, const Unit*) { return static_cast<float>(static_cast<uint32>(b->channels)); }
// Counts frames, not samples, so channels do not lengthen it: 96000 frames at 48000 Hz last 2
// seconds, mono or stereo.
float durOf(const SndBuf* b, const Unit*) { return static_cast<float>(b->frames * b->sampledur); }

const UnitRow kKinds[] = {
    {"ControlRate", sizeof(Unit), ControlRate_Ctor, nullptr, 0},
    {"SampleRate", sizeof(Unit), SampleRate_Ctor, nullptr, 0},
    {"SampleDur", sizeof(Unit), SampleDur_Ctor, nullptr, 0},
    {"ControlDur", sizeof(Unit), ControlDur_Ctor, nullptr, 0},
    {"SubsampleOffset", sizeof(Unit), SubsampleOffset_Ctor, nullptr, 0},
    {"RadiansPerSample", sizeof(Unit), RadiansPerSample_Ctor, nullptr, 0},
    {"BlockSize", sizeof(Unit), BlockSize_Ctor, nullptr, 0},
    {"NumInputBuses", sizeof(Unit), NumInputBuses_Ctor, nullptr, 0},
    {"NumOutputBuses", sizeof(Unit), NumOutputBuses_Ctor, nullptr, 0},
    {"NumAudioBuses", sizeof(Unit), NumAudioBuses_Ctor, nullptr, 0},
    {"NumControlBuses", sizeof(Unit), NumControlBuses_Ctor, nullptr, 0},
    {"NumBuffers", sizeof(Unit), NumBuffers_Ctor, nullptr, 0},
    {"NumRunningSynths", sizeof(Unit), NumRunningSynths_Ctor, nullptr, 0},
    {"NodeID", sizeof(Unit), NodeID_Ctor, nullptr, 0},
    {"BufSampleRate", sizeof(BufInfoUnit), bufInfoCtor<sampleRateOf>, nullptr, 0},
    {"BufRateScale", sizeof(BufInfoUnit), bufInfoCtor<rateScaleOf>, nullptr, 0},
    {"BufSamples", sizeof(BufInfoUnit), bufInfoCtor<samplesOf>, nullptr, 0},
    {"BufFrames", sizeof(BufInfoUnit), bufInfoCtor<framesOf>, nullptr, 0},
    {"BufChannels", sizeof(BufInfoUnit), bufInfoCtor<channelsOf>, nullptr, 0},
    {"BufDur", sizeof(BufInfoUnit), bufInfoCtor<durOf>, nullptr, 0},
};

} // namespace
} // namespace info_server_file

// The span refers to a namespace-scope array, so it stays valid after the call.
std::span<const UnitRow> infoKinds() { return info_server_file::kKinds; }

} // namespace delay_ugens
