// Load function of the delay family: registers every kind of the family in
// its fixed order from the tables of the family's files.

#include "synth/units/delay/DelayFamily.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_Library.h"

namespace delay_ugens {

InterfaceTable* ft = nullptr;

namespace delay_family_file {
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

} // namespace
} // namespace delay_family_file
} // namespace delay_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kDelayInputs[] = {
    {"ControlRate", 0}, {"SampleRate", 0}, {"SampleDur", 0}, {"ControlDur", 0}, {"SubsampleOffset", 0},
    {"RadiansPerSample", 0}, {"BlockSize", 0}, {"NumInputBuses", 0}, {"NumOutputBuses", 0},
    {"NumAudioBuses", 0}, {"NumControlBuses", 0}, {"NumBuffers", 0}, {"NumRunningSynths", 0}, {"NodeID", 0},
    {"BufSampleRate", 1}, {"BufRateScale", 1}, {"BufSamples", 1}, {"BufFrames", 1}, {"BufChannels", 1},
    {"BufDur", 1}, {"PlayBuf", 6}, {"RecordBuf", 9}, {"BufRd", 4}, {"BufWr", 4}, {"Pitch", 11},
    {"BufDelayN", 3}, {"BufDelayL", 3}, {"BufDelayC", 3}, {"BufCombN", 4}, {"BufCombL", 4}, {"BufCombC", 4},
    {"BufAllpassN", 4}, {"BufAllpassL", 4}, {"BufAllpassC", 4}, {"DelayN", 3}, {"DelayL", 3}, {"DelayC", 3},
    {"CombN", 4}, {"CombL", 4}, {"CombC", 4}, {"AllpassN", 4}, {"AllpassL", 4}, {"AllpassC", 4},
    {"PitchShift", 5}, {"GrainTap", 6}, {"TGrains", 8}, {"ScopeOut", 1}, {"ScopeOut2", 2}, {"AudioOut2", 0},
    {"Pluck", 6}, {"DelTapWr", 2}, {"DelTapRd", 4}, {"LocalBuf", 2}, {"MaxLocalBufs", 1}, {"SetBuf", 3},
    {"ClearBuf", 1}
};

void Delay_Load(InterfaceTable* inTable)
{
    using namespace delay_ugens;
    ft = inTable;
    const std::span<const UnitRow> tables[] = {infoKinds(),  localBufKinds(), playKinds(),  lineKinds(),
                                               bufLineKinds(), scopeKinds(), tapKinds(), pitchKinds(),
                                               grainKinds()};
    DefineUnitRowsInOrder(inTable, delay_family_file::kOrder, tables);
    DeclareUnitInputs(kDelayInputs);
}
