// Diagnostic units for signals that have gone wrong: CheckBadValues names
// the class of every sample (normal, NaN, infinite, denormal) and can log
// what it finds; Sanitize replaces the bad samples.

#include "QX_FloatToInt.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/server/QX_Library.h"
#include "QX_PlugIn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace test_ugens {

InterfaceTable* ft = nullptr;

namespace env_check_file {
namespace {

struct CheckBadValues : public Unit {
    int32 sameCount;
    int32 prevclass;
};

struct Sanitize : public Unit {};

enum { kNormal = 0, kNaN = 1, kInfinite = 2, kDenormal = 3 };

// The class from the bits alone: no branches, so the plain loop vectorises.
inline int32 classOf(float inValue)
{
    uint32 bits;
    std::memcpy(&bits, &inValue, sizeof bits);
    const uint32 mag = bits & 0x7FFFFFFFu;
    const int32 nan = mag > 0x7F800000u;
    const int32 inf = mag == 0x7F800000u;
    const int32 denormal = mag != 0 && mag < 0x00800000u;
    return nan * kNaN + inf * kInfinite + denormal * kDenormal;
}

inline bool isBad(float inValue)
{
    uint32 bits;
    std::memcpy(&bits, &inValue, sizeof bits);
    const uint32 mag = bits & 0x7FFFFFFFu;
    // Bad: a non-zero magnitude below the smallest normal, or infinity/NaN.
    return mag - 1u < 0x007FFFFFu || mag >= 0x7F800000u;
}

// Name of a class in log lines. Zero counts as normal: classOf folds it in.
const char* CheckBadValues_fpclassString(int32 inClass)
{
    switch (inClass) {
    case kNaN:
        return "NaN";
    case kInfinite:
        return "infinity";
    case kDenormal:
        return "denormal";
    default:
        return "normal";
    }
}

inline const float* inBuf(const Unit* u, int i) { return u->mInBuf[i]; }
inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }
inline float* outBuf(const Unit* u) { return u->mOutBuf[0]; }
inline bool isAudio(const Unit* u, int i) { return u->mInput[i]->mCalcRate == calc_FullRate; }

using unit_access::at;

void logEvery(const CheckBadValues* unit, int32 inClass, int32 inId)
{
    const int synth = unit->mParent->mNode.mID;
    switch (inClass) {
    case kNaN:
        ft->fPrint("NaN found in Synth %d, ID: %d\n", synth, inId);
        break;
    case kInfinite:
        ft->fPrint("Infinite number found in Synth %d, ID: %d\n", synth, inId);
        break;
    case kDenormal:
        ft->fPrint("Denormal found in Synth %d, ID: %d\n", synth, inId);
        break;
    default:
        break;
    }
}

void logChange(CheckBadValues* unit, int32 inClass, int32 inId)
{
    const int synth = unit->mParent->mNode.mID;
    const char* name = CheckBadValues_fpclassString(inClass);
    if (unit->sameCount == 0)
        ft->fPrint("CheckBadValues: %s found in Synth %d, ID %d\n", name, synth, inId);
    else
        ft->fPrint("CheckBadValues: %s found in Synth %d, ID %d (previous %d values were %s)\n", name, synth, inId,
                   unit->sameCount, CheckBadValues_fpclassString(unit->prevclass));
    unit->sameCount = 0;
}

template <bool Audio>
void checkBlock(CheckBadValues* unit, int n)
{
    const float* x = inBuf(unit, 0);
    float* o = outBuf(unit);
    const int32 id = qx_float_to_int32(in0(unit, 1));
    const int32 mode = qx_float_to_int32(in0(unit, 2));
    if (mode == 1) {
        for (int i = 0; i < n; ++i) {
            const int32 c = classOf(at<Audio>(x, i));
            if (c != kNormal)
                logEvery(unit, c, id);
            o[i] = static_cast<float>(c);
        }
    } else if (mode == 2) {
        for (int i = 0; i < n; ++i) {
            const int32 c = classOf(at<Audio>(x, i));
            if (c != unit->prevclass)
                logChange(unit, c, id);
            unit->sameCount = unit->sameCount < INT32_MAX ? unit->sameCount + 1 : unit->sameCount;
            unit->prevclass = c;
            o[i] = static_cast<float>(c);
        }
    } else {
        for (int i = 0; i < n; ++i)
            o[i] = static_cast<float>(classOf(at<Audio>(x, i)));
    }
}

void CheckBadValues_next(Unit* u, int n) { checkBlock<true>(static_cast<CheckBadValues*>(u), n); }
void CheckBadValues_next_k(Unit* u, int n) { checkBlock<false>(static_cast<CheckBadValues*>(u), n); }

void failUnit(Unit* u)
{
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, 1);
    u->mDone = 1;
}

void CheckBadValues_Ctor(Unit* u)
{
    if (u->mNumInputs < 3 || u->mNumOutputs < 1) {
        failUnit(u);
        return;
    }
    auto* unit = static_cast<CheckBadValues*>(u);
    const bool perSample = u->mCalcRate != calc_FullRate || isAudio(u, 0);
    u->mCalcFunc = perSample ? &CheckBadValues_next : &CheckBadValues_next_k;
    unit->prevclass = kNormal;
    unit->sameCount = 0;
    checkBlock<false>(unit, 1);
}

// ---------------------------------------------------------------- Sanitize

void Sanitize_next_aa(Unit* u, int n)
{
    const float* x = inBuf(u, 0);
    const float* r = inBuf(u, 1);
    float* o = outBuf(u);
    for (int i = 0; i < n; ++i)
        o[i] = isBad(x[i]) ? r[i] : x[i];
}

void Sanitize_next_ak(Unit* u, int n)
{
    const float* x = inBuf(u, 0);
    const float r = in0(u, 1);
    float* o = outBuf(u);
    for (int i = 0; i < n; ++i)
        o[i] = isBad(x[i]) ? r : x[i];
}

// Every sample of the block: an audio-rate instance wired to one value
// still writes its whole output.
void Sanitize_next_kk(Unit* u, int n)
{
    const float x = in0(u, 0);
    std::fill_n(outBuf(u), n, isBad(x) ? in0(u, 1) : x);
}

void Sanitize_Ctor(Unit* u)
{
    if (u->mNumInputs < 2 || u->mNumOutputs < 1) {
        failUnit(u);
        return;
    }
    if (isAudio(u, 0))
        u->mCalcFunc = isAudio(u, 1) ? &Sanitize_next_aa : &Sanitize_next_ak;
    else
        u->mCalcFunc = &Sanitize_next_kk;
    Sanitize_next_kk(u, 1);
}

} // namespace
} // namespace env_check_file

} // namespace test_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kTestInputs[] = {
    {"CheckBadValues", 3}, {"Sanitize", 2}
};

void Test_Load(InterfaceTable* inTable)
{
    using namespace test_ugens;
    ft = inTable;
    ft->fDefineUnit("CheckBadValues", sizeof(env_check_file::CheckBadValues), &env_check_file::CheckBadValues_Ctor, nullptr, 0);
    ft->fDefineUnit("Sanitize", sizeof(env_check_file::Sanitize), &env_check_file::Sanitize_Ctor, nullptr, 0);
    DeclareUnitInputs(kTestInputs);
}
