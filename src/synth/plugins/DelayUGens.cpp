// Load function of the delay family: registers every kind of the family in
// its fixed order from the tables of the family's files.

#include "synth/plugins/DelayUGens.h"
#include "synth/server/QX_Library.h"

#include <cstring>

namespace delay_ugens {

// Delay_Load keeps the server's interface table in ft, then walks kOrder and has findKind fetch
// the row for each name, which it passes on to fDefineUnit. A unit is registered only if it has
// both a name in kOrder and a row in one of the tables.
InterfaceTable* ft = nullptr;

namespace delay_ugens_file {
namespace {

// The family's order.
const char* const kOrder[] = {
    "ControlRate", "SampleRate", "SampleDur", "ControlDur", "SubsampleOffset", "RadiansPerSample",
    "BlockSize", "NumInputBuses", "NumOutputBuses", "NumAudioBuses", "NumControlBuses", "NumBuffers",
    "NumRunningSynths", "NodeID", "BufSampleRate", "BufRateScale", "BufSamples", "BufFrames",
    "BufChannels", "BufDur", "PlayBuf", "RecordBuf", "BufRd", "BufWr", "Pitch", "BufDelayN",
    "BufDelayL", "BufDelayC", "BufCombN", "BufCombL", "BufCombC", "BufAllpassN", "BufAllpassL",
    "BufAllpassC", "DelayN", "DelayL", "DelayC", "CombN", "CombL", "CombC", "AllpassN", "AllpassL",
    "AllpassC", "PitchShift", "GrainTap", "TGrains", "ScopeOut", "ScopeOut2", "AudioOut2", "Pluck",
    "DelTapWr", "DelTapRd", "LocalBuf", "MaxLocalBufs", "SetBuf", "ClearBuf",
};

const UnitKind* findKind(const char* inName)
{
    // The spans only view the rows, so the returned pointer does not point into this local array.
    // With a duplicate name, the row of the earlier table wins.
    const std::span<const UnitKind> tables[] = {infoKinds(),  playKinds(),  lineKinds(), bufLineKinds(),
                                                scopeKinds(), tapKinds(), pitchKinds(), grainKinds()};
    for (const auto& table : tables)
        for (const UnitKind& kind : table)
            if (std::strcmp(kind.name, inName) == 0)
                return &kind;
    return nullptr;
}

} // namespace
} // namespace delay_ugens_file
} // namespace delay_ugens

void Delay_Load(InterfaceTable* inTable)
{
    using namespace delay_ugens;
    // Must come before the loop, which registers through ft.
    ft = inTable;
    for (const char* name : delay_ugens_file::kOrder) {
        // A name without a row is skipped silently and the later ones still register.
        if (const UnitKind* kind = delay_ugens_file::findKind(name))
            ft->fDefineUnit(kind->name, kind->size, kind->ctor, kind->dtor, kind->flags);
    }
}
