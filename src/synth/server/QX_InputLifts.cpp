// The definition reader's lifting of sample-read signal inputs. An
// audio-rate unit that reads a signal sample by sample would otherwise have
// to serve four forms of it (constant, scalar, control, audio) in its own
// code; giving it the audio form always makes the K2A.ar form the one truth
// and leaves one calculation to get right. Parameters read sample by sample
// (frequencies, times, triggers) are left to the units, which serve every
// form of them without a unit more per input.

#include "synth/server/QX_InputLifts.h"

#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_Unit.h"
#include "QX_Wire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx_input_lifts_file {
namespace {

struct Entry {
    const char* name;
    const char* flags;
    char tail;
};

constexpr Entry kTable[] = {
#include "synth/server/QX_SampleReadInputs.inc"
};

char flagOf(const UnitDef* inDef, uint32 inIndex)
{
    if (!inDef->mSampleReads)
        return '.';
    const size_t fixed = std::strlen(inDef->mSampleReads);
    return inIndex < fixed ? inDef->mSampleReads[inIndex] : inDef->mSampleReadTail;
}

bool isNamed(const UnitDef* inDef, const char* inName)
{
    return std::strcmp(reinterpret_cast<const char*>(inDef->mUnitDefName), inName) == 0;
}

template <class T>
T* allocZeroed(size_t inCount)
{
    void* p = std::calloc(inCount ? inCount : 1, sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return static_cast<T*>(p);
}

int32 roundUp4(size_t inSize) { return static_cast<int32>((inSize + 3) & ~size_t(3)); }

bool fromAudio(const GraphDef* inDef, const InputSpec& inInput)
{
    return inInput.mFromUnitIndex >= 0
        && inDef->mUnitSpecs[inInput.mFromUnitIndex].mOutputSpec[inInput.mFromOutputIndex].mCalcRate == calc_FullRate;
}

// Whether input inIndex of the unit needs a K2A: its unit reads it sample by
// sample at audio rate and it carries a constant, scalar or control value.
// The operators give a constant or control-rate operand forms of their own
// next to an audio one (a zero control silences, a control base that holds
// takes the power itself) and a unary one holds a single value for the
// block; only a binary operator with no audio operand has no block to run
// on, and gets one on its first input.
bool needsLift(const GraphDef* inDef, const UnitSpec& inUnit, uint32 inIndex)
{
    if (inUnit.mCalcRate != calc_FullRate || !UnitDef_LiftsSignal(inUnit.mUnitDef, inIndex))
        return false;
    const InputSpec& in = inUnit.mInputSpec[inIndex];
    if (isNamed(inUnit.mUnitDef, "UnaryOpUGen"))
        return false;
    if (isNamed(inUnit.mUnitDef, "BinaryOpUGen")) {
        for (uint32 i = 0; i < inUnit.mNumInputs; ++i)
            if (fromAudio(inDef, inUnit.mInputSpec[i]))
                return false;
        return inIndex == 0;
    }
    if (in.mFromUnitIndex < 0)
        return true;
    const int16 rate = inDef->mUnitSpecs[in.mFromUnitIndex].mOutputSpec[in.mFromOutputIndex].mCalcRate;
    return rate == calc_ScalarRate || rate == calc_BufRate;
}

// A demand-rate unit gives a value only when pulled, which a unit reading
// its input sample by sample never does unless it is a consumer of demand
// (grains, Duty, Demand ...) that pulls it there: no other form of it can
// be served.
bool demandIntoSamples(const GraphDef* inDef, const UnitSpec& inUnit, uint32 inIndex)
{
    if (inUnit.mCalcRate != calc_FullRate || !UnitDef_ReadsSamples(inUnit.mUnitDef, inIndex)
        || UnitDef_PullsDemand(inUnit.mUnitDef, inIndex))
        return false;
    const InputSpec& in = inUnit.mInputSpec[inIndex];
    return in.mFromUnitIndex >= 0
        && inDef->mUnitSpecs[in.mFromUnitIndex].mOutputSpec[in.mFromOutputIndex].mCalcRate == calc_DemandRate;
}

} // namespace
} // namespace qx_input_lifts_file

void UnitDef_FindSampleReads(const char* inName, const char** outFlags, char* outTail)
{
    using qx_input_lifts_file::Entry;
    using qx_input_lifts_file::kTable;
    const Entry* end = kTable + std::size(kTable);
    const Entry* e = std::lower_bound(kTable, end, inName,
                                      [](const Entry& a, const char* b) { return std::strcmp(a.name, b) < 0; });
    if (e != end && std::strcmp(e->name, inName) == 0) {
        *outFlags = e->flags;
        *outTail = e->tail;
    } else {
        *outFlags = "";
        *outTail = '.';
    }
}


bool UnitDef_ReadsSamples(const UnitDef* inDef, uint32 inIndex)
{
    return qx_input_lifts_file::flagOf(inDef, inIndex) != '.';
}

bool UnitDef_PullsDemand(const UnitDef* inDef, uint32 inIndex)
{
    return qx_input_lifts_file::flagOf(inDef, inIndex) == 'p';
}

bool UnitDef_LiftsSignal(const UnitDef* inDef, uint32 inIndex)
{
    return qx_input_lifts_file::flagOf(inDef, inIndex) == 's';
}

void GraphDef_LiftSampleReadInputs(GraphDef* inDef)
{
    using namespace qx_input_lifts_file;
    const uint32 numUnits = inDef->mNumUnitSpecs;
    inDef->mNumDefUnits = numUnits;

    uint32 lifts = 0;
    for (uint32 u = 0; u < numUnits; ++u) {
        const UnitSpec& unit = inDef->mUnitSpecs[u];
        for (uint32 i = 0; i < unit.mNumInputs; ++i) {
            if (demandIntoSamples(inDef, unit, i)) {
                const char* defName = reinterpret_cast<const char*>(inDef->mNodeDef.mName);
                const char* kind = reinterpret_cast<const char*>(unit.mUnitDef->mUnitDefName);
                throw std::runtime_error(std::string(defName, strnlen(defName, kQXNodeDefNameByteLen)) + ": unit "
                                         + std::to_string(u) + " " + std::string(kind, strnlen(kind, kQXNameByteLen))
                                         + " input " + std::to_string(i)
                                         + ": a demand-rate unit cannot be read sample by sample");
            }
            lifts += needsLift(inDef, unit, i) ? 1 : 0;
        }
    }
    if (lifts == 0)
        return;

    int32 k2aName[kQXNameLen] = {};
    std::memcpy(k2aName, "K2A", 3);
    UnitDef* k2a = GetUnitDef(k2aName);
    if (!k2a)
        return;

    const uint32 total = numUnits + lifts;
    UnitSpec* entries = allocZeroed<UnitSpec>(total);
    std::vector<uint32> newIndex(numUnits);
    try {
        const size_t perWire = sizeof(Wire*) + sizeof(float*);
        uint32 next = 0;
        std::vector<bool> lift;
        for (uint32 u = 0; u < numUnits; ++u) {
            UnitSpec& unit = inDef->mUnitSpecs[u];
            // Decided on the definition's own indices, before any is renumbered.
            lift.assign(unit.mNumInputs, false);
            for (uint32 i = 0; i < unit.mNumInputs; ++i)
                lift[i] = needsLift(inDef, unit, i);
            for (uint32 i = 0; i < unit.mNumInputs; ++i) {
                InputSpec& in = unit.mInputSpec[i];
                if (in.mFromUnitIndex >= 0)
                    in.mFromUnitIndex = static_cast<int32>(newIndex[in.mFromUnitIndex]);
                if (!lift[i])
                    continue;
                UnitSpec& k = entries[next];
                k.mUnitDef = k2a;
                k.mCalcRate = calc_FullRate;
                k.mNumInputs = 1;
                k.mNumOutputs = 1;
                k.mSpecialIndex = 0;
                k.mDefIndex = -1;
                k.mInputSpec = allocZeroed<InputSpec>(1);
                k.mInputSpec[0] = in;
                k.mOutputSpec = allocZeroed<OutputSpec>(1);
                k.mOutputSpec[0].mCalcRate = calc_FullRate;
                k.mOutputSpec[0].mWireIndex = -1;
                k.mOutputSpec[0].mBufferIndex = -1;
                k.mRateInfo = unit.mRateInfo;
                k.mAllocSize = static_cast<size_t>(roundUp4(k2a->mAllocSize + 2 * perWire));
                in = InputSpec{static_cast<int32>(next), 0, -1};
                ++next;
            }
            newIndex[u] = next;
            entries[next] = unit;
            entries[next].mDefIndex = static_cast<int32>(u);
            ++next;
        }
    } catch (...) {
        for (uint32 s = 0; s < total; ++s) {
            if (entries[s].mDefIndex < 0) {
                std::free(entries[s].mInputSpec);
                std::free(entries[s].mOutputSpec);
            }
        }
        std::free(entries);
        throw;
    }
    std::free(inDef->mUnitSpecs);
    inDef->mUnitSpecs = entries;
    inDef->mNumUnitSpecs = total;
}
