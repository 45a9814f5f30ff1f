// The smaller envelopes of the LF family: the "env" buffer fill, IEnvGen (an
// envelope read by position) and Linen (gated attack, sustain, release).

#include "synth/units/env/EnvFamily.h"

#include "QX_FloatToInt.h"
#include "synth/server/QX_MsgIter.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace env_ugens {
namespace env_fill_file {
namespace {

// Shared by the units of this file. Each registration function stores the table here before it
// defines its unit, so constructors and calc functions can rely on it.
InterfaceTable* ft = nullptr;

inline float zin0(const Unit* u, int i) { return u->mInBuf[i][0]; }

// The standard way out for a unit that cannot run: silent and done, never a
// null calc function.
void clearAndFinish(Unit* unit)
{
    // The calc function stays installed, so every later block is cleared as well; the direct call
    // clears just the first sample.
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}

// A definition may give a unit fewer inputs or outputs than it reads or writes.
bool wiringFits(Unit* unit, uint32 inMinInputs)
{
    // Output 0 is written without a further check, hence the demand for at least one output. On
    // false the unit is already silenced and marked done, so a constructor must return at once and
    // leave the calc function alone.
    if (unit->mNumInputs >= inMinInputs && unit->mNumOutputs >= 1)
        return true;
    clearAndFinish(unit);
    return false;
}

// Truncation toward zero that saturates, with NaN as 0: positions in the
// fill can be anything a client sends.
inline int64_t truncPosition(double inX)
{
    if (!(inX == inX))
        return 0;
    // The limit sits well inside the int64 range so that two results can be subtracted: the widest
    // difference, 4e18 minus -4e18, is 8e18 and still fits.
    if (inX >= 4.0e18)
        return int64_t(4000000000000000000LL);
    if (inX <= -4.0e18)
        return -int64_t(4000000000000000000LL);
    return int64_t(inX);
}

// Steps of an attack or release; huge times saturate, NaN gives one step.
inline int32 stepCount(double inSteps)
{
    if (inSteps >= 2147483647.0)
        return 2147483647;
    const int32 n = qx_float_to_int32(inSteps);
    return n > 1 ? n : 1;
}

// Writes the level first and steps afterwards, so sample 0 is the starting level and the value
// reached after the last step is never written. The next stage opens with that end level instead.
// The running value stays in double and is rounded only on output, which keeps float rounding out
// of the recurrence.
template <class Step>
inline void fillRun(float* out, int32 n, double L, Step step)
{
    for (int32 i = 0; i < n; ++i) {
        out[i] = float(L);
        step(L);
    }
}

// Renders one stage of n > 0 samples from level L to E.
void EnvFill_stage(float* out, int32 n, double L, double E, float endLevelF, int32 shape, double curve)
{
    const double N = double(n);
    switch (shape) {
    case kShape_Step:
        // A step jumps at its beginning: even the first sample has the end level.
        for (int32 i = 0; i < n; ++i)
            out[i] = float(E);
        return;
    case kShape_Curve:
        // Sample k is a2 - a1 * exp(curve * k / N), which gives L at k = 0 and E at k = N. Near
        // zero curvature the divisor 1 - exp(curve) vanishes, so such stages are drawn as straight
        // lines.
        if (std::fabs(curve) >= 0.001) {
            const double a1 = (E - L) / (1.0 - std::exp(curve));
            const double a2 = L + a1;
            const double grow = std::exp(curve / N);
            double b1 = a1;
            fillRun(out, n, L, [&](double& x) {
                b1 *= grow;
                x = a2 - b1;
            });
            return;
        }
        [[fallthrough]];
    case kShape_Linear: {
        const double grow = (E - L) / N;
        fillRun(out, n, L, [grow](double& x) { x += grow; });
        return;
    }
    case kShape_Exponential: {
        // Both ends have to be nonzero for the ratio below. The start is adjusted first, and the
        // end then takes its sign from the adjusted start. From 1 to 16 in 4 samples the factor is
        // 2 and the output is 1, 2, 4, 8.
        L = envSafeExpEnd(L, double(endLevelF));
        const double e = envSafeExpEnd(E, L);
        const double grow = std::pow(e / L, 1.0 / N);
        fillRun(out, n, L, [grow](double& x) { x *= grow; });
        return;
    }
    case kShape_Sine: {
        // Half a cosine period around the midpoint a2. The recurrence y0 = b1 * y1 - y2 yields the
        // next cosine value without a trigonometric call per sample; y2 is seeded with the value
        // one step before the start. From 0 to 1 in 2 samples the output is 0, 0.5.
        const double w = pi / N;
        const double a2 = (L + E) * 0.5;
        const double b1 = 2.0 * std::cos(w);
        double y1 = (E - L) * 0.5;
        double y2 = y1 * std::sin(pi * 0.5 - w);
        fillRun(out, n, a2 - y1, [&](double& x) {
            const double y0 = b1 * y1 - y2;
            x = a2 - y0;
            y2 = y1;
            y1 = y0;
        });
        return;
    }
    case kShape_Welch: {
        // A quarter period by the same recurrence. A rising stage follows the sine upwards from L,
        // a falling one follows the cosine down to E, so the offset a2 is the lower of the two
        // levels in both cases.
        const double w = (pi * 0.5) / N;
        const double b1 = 2.0 * std::cos(w);
        double a2, y1, y2;
        if (E >= L) {
            a2 = L;
            y1 = 0.0;
            y2 = -std::sin(w) * (E - L);
        } else {
            a2 = E;
            y1 = L - E;
            y2 = std::cos(w) * (L - E);
        }
        fillRun(out, n, a2 + y1, [&](double& x) {
            const double y0 = b1 * y1 - y2;
            x = a2 + y0;
            y2 = y1;
            y1 = y0;
        });
        return;
    }
    case kShape_Squared: {
        // The line is drawn between signed square roots and squared with its sign kept, so a stage
        // may cross zero. From 0 to 4 in 2 samples the roots run 0, 1 and the output is 0, 1, with
        // 4 left to the next stage.
        double y1 = envSignedSqrt(L);
        const double grow = (envSignedSqrt(E) - y1) / N;
        fillRun(out, n, L, [&](double& x) {
            y1 += grow;
            x = y1 * std::fabs(y1);
        });
        return;
    }
    case kShape_Cubed: {
        // The cube root keeps the sign by itself and cubing restores it, so no separate sign
        // handling is needed here.
        double y1 = std::cbrt(L);
        const double grow = (std::cbrt(E) - y1) / N;
        fillRun(out, n, L, [&](double& x) {
            y1 += grow;
            x = y1 * y1 * y1;
        });
        return;
    }
    default:
        // Hold, and shape numbers the envelope does not know: the level before
        // the stage, so every sample the stage covers is defined.
        for (int32 i = 0; i < n; ++i)
            out[i] = float(L);
        return;
    }
}

// ---------------------------------------------------------------- IEnvGen

struct IEnvGen : public Unit {
    // The level for m_pointin, handed out again while the position does not change. In a hold
    // stage it is already the stage's end level, not the value just returned.
    float m_level;
    // Read once in the constructor; later changes of that input have no effect.
    float m_offset;
    float m_pointin;
    // Owned by the unit: allocated in the constructor and freed in the destructor, null when the
    // constructor gave up early. Entry 0 is the initial level, and stage j follows with duration,
    // shape, curve and end level at 4j + 1 to 4j + 4.
    float* m_envvals;
    int32 m_numStages; // stages the table holds; lookups never go beyond it
};

// Inputs 0 to 4 are the position, its offset, the initial level, the stage count and the total
// duration; the stages follow, four inputs each.
constexpr int kIEnvGen_stageOffset = 5;

// Finds the stage that contains the position and evaluates its shape directly, so positions may
// jump either way. Only a changed position triggers the work: a new stage count or total duration
// takes effect with the next different position.
float IEnvGen_levelAt(IEnvGen* unit, float index)
{
    if (index == unit->m_pointin)
        return unit->m_level;
    unit->m_pointin = index;

    const float* env = unit->m_envvals;
    const int32 tableStages = unit->m_numStages;
    const float total = zin0(unit, 4);
    // The count input is read again here and may have changed since the table was copied, so it is
    // clamped before it picks the final level.
    int32 liveStages = qx_float_to_int32(zin0(unit, 3));
    if (liveStages < 0)
        liveStages = 0;
    if (liveStages > tableStages)
        liveStages = tableStages;
    const float finalLevel = env[4 * liveStages];

    const float p = index - unit->m_offset;
    float level;
    if (p <= 0.f) {
        level = total <= 0.f ? finalLevel : env[0];
    } else if (p >= total) {
        level = finalLevel;
    } else {
        float before = 0.f, sum = 0.f;
        int32 j = 0;
        for (; j < tableStages; ++j) {
            // The loop stops at the first stage whose running end lies beyond p. With durations 1
            // and 2 and p = 1.5, stage 1 is chosen with before = 1, and pos becomes 0.5 / 2 =
            // 0.25. A NaN position passes every comparison as false and ends up at the final
            // level.
            before = sum;
            sum += env[4 * j + 1];
            if (sum > p)
                break;
        }
        if (j == tableStages) {
            // The stage durations end before the total duration does.
            level = finalLevel;
        } else {
            const float begin = env[4 * j];
            const float end = env[4 * j + 4];
            const int32 shape = qx_float_to_int32(env[4 * j + 2]);
            // Just the whole part of the curve counts: 2.7 bends like 2, and 0.9 becomes 0 and
            // gives a straight line.
            const float curve = std::trunc(env[4 * j + 3]);
            // The chosen stage raised the sum from at most p to above p, so its duration is
            // positive and the division is defined.
            const float pos = (p - before) / env[4 * j + 1];
            switch (shape) {
            case kShape_Step:
                level = end;
                break;
            case kShape_Exponential: {
                const float b = envSafeExpEnd(begin, end);
                const float e = envSafeExpEnd(end, b);
                level = b * std::pow(e / b, pos);
                break;
            }
            case kShape_Sine:
                level = begin + (end - begin) * (0.5f - 0.5f * std::cos(float(pi) * pos));
                break;
            case kShape_Welch:
                if (end > begin)
                    level = begin + std::sin(float(pi * 0.5) * pos) * (end - begin);
                else
                    level = end - std::sin(float(pi * 0.5) - float(pi * 0.5) * pos) * (end - begin);
                break;
            case kShape_Curve:
                if (std::fabs(curve) < 0.0001f)
                    level = begin + (end - begin) * pos;
                else
                    level = begin + (end - begin) * (1.f - std::exp(pos * curve)) / (1.f - std::exp(curve));
                break;
            case kShape_Squared: {
                const float sb = envSignedSqrt(begin);
                const float v = sb + pos * (envSignedSqrt(end) - sb);
                level = v * std::fabs(v);
                break;
            }
            case kShape_Cubed: {
                const float cb = std::cbrt(begin);
                const float v = cb + pos * (std::cbrt(end) - cb);
                level = v * v * v;
                break;
            }
            case kShape_Hold: {
                // The previous level; before any level exists that is where
                // the stage begins.
                const float prev = unit->m_level;
                // The end level is stored while the previous one is returned, so the first lookup
                // in the stage still gives the old level and the next one gives the end.
                unit->m_level = end;
                return prev == prev ? prev : begin;
            }
            default:
                level = begin + (end - begin) * pos;
                break;
            }
        }
    }
    unit->m_level = level;
    return level;
}

void IEnvGen_next_a(Unit* inUnit, int inNumSamples)
{
    IEnvGen* unit = static_cast<IEnvGen*>(inUnit);
    float* out = unit->mOutBuf[0];
    const float* index = unit->mInBuf[0];
    for (int i = 0; i < inNumSamples; ++i)
        out[i] = IEnvGen_levelAt(unit, index[i]);
}

void IEnvGen_next_k(Unit* inUnit, int inNumSamples)
{
    IEnvGen* unit = static_cast<IEnvGen*>(inUnit);
    float* out = unit->mOutBuf[0];
    const float level = IEnvGen_levelAt(unit, zin0(unit, 0));
    for (int i = 0; i < inNumSamples; ++i)
        out[i] = level;
}

void IEnvGen_Ctor(Unit* inUnit)
{
    IEnvGen* unit = static_cast<IEnvGen*>(inUnit);
    // Cleared before any early return, because the destructor decides by this pointer whether
    // there is a table to free.
    unit->m_envvals = nullptr;
    unit->m_numStages = 0;
    if (!wiringFits(unit, kIEnvGen_stageOffset))
        return;

    int32 stages = qx_float_to_int32(zin0(unit, 3));
    if (stages < 0)
        stages = 0;
    // The table is copied from the stage inputs, so they must all exist.
    if (int64_t(kIEnvGen_stageOffset) + 4 * int64_t(stages) > int64_t(unit->mNumInputs)) {
        clearAndFinish(unit);
        return;
    }

    unit->mCalcFunc = unit->mInput[0]->mCalcRate == calc_FullRate ? &IEnvGen_next_a : &IEnvGen_next_k;

    // One initial level plus four values per stage: 2 stages make 9 floats, copied from input 2
    // and inputs 5 to 12.
    const size_t count = 4 * size_t(stages) + 1;
    float* table = static_cast<float*>(ft->fRTAlloc(unit->mWorld, count * sizeof(float)));
    if (!table) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "IEnvGen_Ctor");
        clearAndFinish(unit);
        return;
    }
    table[0] = zin0(unit, 2);
    for (size_t i = 1; i < count; ++i)
        table[i] = zin0(unit, int(kIEnvGen_stageOffset + i - 1));
    unit->m_envvals = table;
    unit->m_numStages = stages;

    unit->m_offset = zin0(unit, 1);
    // NaN equals nothing, so the first lookup cannot take the cached path, and a hold stage can
    // tell that no level exists yet. This has to precede the first calculation below.
    unit->m_pointin = unit->m_level = std::nanf("");
    IEnvGen_next_k(unit, 1);
}

void IEnvGen_Dtor(Unit* inUnit)
{
    IEnvGen* unit = static_cast<IEnvGen*>(inUnit);
    if (unit->m_envvals)
        ft->fRTFree(unit->mWorld, unit->m_envvals);
    unit->m_envvals = nullptr;
}

// ------------------------------------------------------------------ Linen

struct Linen : public Unit {
    // Added to the level once per call during attack and release.
    double m_slope;
    double m_level;
    // Calls left in the attack or release; it is set to at least 1, so the countdown to zero
    // always meets its end.
    int m_counter;
    int m_stage;
    float m_prevGate;
};

// The order matters: a finished ramp moves on by adding one to the stage, from attack to sustain
// and from release to finishing.
enum { kLinen_attack = 0, kLinen_sustain, kLinen_release, kLinen_finishing, kLinen_idle };

void Linen_next_k(Unit* inUnit, int inNumSamples)
{
    Linen* unit = static_cast<Linen*>(inUnit);
    const float gate = zin0(unit, 0);
    const double rate = unit->mRate->mSampleRate;

    // A gate that opens restarts the attack in whatever stage the unit is, and the slope starts
    // from the current level, so reopening during a release does not jump to zero.
    if (unit->m_prevGate <= 0.f && gate > 0.f) {
        unit->mDone = 0;
        unit->m_stage = kLinen_attack;
        const int32 count = stepCount(double(zin0(unit, 1)) * rate);
        unit->m_slope = (double(zin0(unit, 2)) - unit->m_level) / count;
        unit->m_counter = count;
    }

    float value;
    switch (unit->m_stage) {
    case kLinen_attack:
    case kLinen_release:
        // The level goes out before it is stepped. An attack of 4 steps to 1 gives 0, 0.25, 0.5,
        // 0.75, and the sustain stage then gives 1.
        value = float(unit->m_level);
        unit->m_level += unit->m_slope;
        if (--unit->m_counter == 0)
            ++unit->m_stage;
        break;
    case kLinen_sustain:
        value = float(unit->m_level);
        // The gate's closing is examined only here, so an attack always runs to its end before the
        // release can begin.
        if (gate <= 0.f) {
            // A gate of -1 or less carries its own release time: -1.5 means 0.5 seconds, and -1
            // means zero, which becomes a single step. Between -1 and 0 the release input applies.
            const double releaseTime = gate <= -1.f ? double(-gate - 1.f) : double(zin0(unit, 3));
            unit->m_stage = kLinen_release;
            const int32 count = stepCount(releaseTime * rate);
            unit->m_slope = -unit->m_level / count;
            unit->m_counter = count;
        }
        break;
    case kLinen_finishing:
        value = 0.f;
        unit->mDone = 1;
        // Going idle at once makes the done action run a single time per release; a gate that
        // opens later clears the done flag and starts over.
        unit->m_stage = kLinen_idle;
        ft->fDoneAction(qx_float_to_int32(zin0(unit, 4)), unit);
        break;
    default:
        value = 0.f;
        break;
    }
    unit->m_prevGate = gate;

    // One step per call; an audio-rate instance holds it over the block.
    float* out = unit->mOutBuf[0];
    for (int i = 0; i < inNumSamples; ++i)
        out[i] = value;
}

void Linen_Ctor(Unit* inUnit)
{
    Linen* unit = static_cast<Linen*>(inUnit);
    if (!wiringFits(unit, 5))
        return;
    unit->mCalcFunc = &Linen_next_k;
    unit->m_level = 0.0;
    unit->m_slope = 0.0;
    unit->m_counter = 0;
    unit->m_prevGate = 0.f;
    // With a gate of -1 or less the unit starts in sustain at level 0, so the call below enters
    // the release directly and the done action still comes. Otherwise it idles until the gate
    // opens, which the call below already notices because the previous gate is set to 0.
    unit->m_stage = zin0(unit, 0) <= -1.f ? kLinen_sustain : kLinen_idle;
    Linen_next_k(unit, 1);
}

} // namespace
} // namespace env_fill_file

// ------------------------------------------------------------- env fill

static void EnvFill_render(SndBuf* buf, qx_msg_iter* msg)
{
    float* data = buf->data;
    const int32 size = buf->samples;
    int32 written = 0;

    // An absent argument reads as 0. A message with nothing after the initial level leaves the
    // whole buffer silent.
    double level = msg->getf(0.f);
    if (msg->remain() > 0) {
        const int32 numStages = msg->geti(0);
        msg->geti(0); // release node: no meaning for a fixed rendering
        msg->geti(0); // loop node: likewise
        double position = 0.0;
        // A stage count is only as good as the stages that follow it: a
        // stage missing from the message renders nothing, so the loop ends
        // with the arguments, whatever the count claims.
        for (int32 s = 0; s < numStages && msg->remain() > 0; ++s) {
            const float endLevelF = msg->getf(0.f);
            const float duration = msg->getf(0.f);
            const int32 shape = msg->geti(0);
            const float curve = msg->getf(0.f);
            // Durations are fractions of the buffer, so stages that add up to 1 fill it.
            const double span = double(duration) * double(size);
            // Both ends are truncated from the exact running position, which carries fractions
            // over to the next stage. Two spans of 2.5 samples give 2 and then 3 samples, 5 in
            // total.
            const int64_t from = env_fill_file::truncPosition(position);
            const int64_t to = env_fill_file::truncPosition(position + span);
            int64_t n = to - from;
            const int64_t room = int64_t(size - written);
            // Limiting to the room left comes before the narrowing to int32 and keeps every write
            // inside the buffer.
            if (n > room)
                n = room;
            if (n > 0) {
                env_fill_file::EnvFill_stage(data + written, int32(n), level, double(endLevelF), endLevelF, shape, curve);
                written += int32(n);
            }
            position += span;
            // Taken over even when the stage rendered nothing, so a stage of zero duration makes a
            // jump for the one after it.
            level = endLevelF;
        }
    }
    // Samples no stage reached are silence, never leftovers.
    if (written < size)
        std::memset(data + written, 0, size_t(size - written) * sizeof(float));
}

} // namespace env_ugens

void EnvFill(World* /*inWorld*/, SndBuf* inBuf, qx_msg_iter* inMsg)
{
    // Only a mono buffer with data is filled; otherwise the call returns and leaves the buffer as
    // it was.
    if (!inBuf || inBuf->channels != 1 || !inBuf->data || inBuf->samples <= 0 || !inMsg)
        return;
    env_ugens::EnvFill_render(inBuf, inMsg);
}

void Linen_Register(InterfaceTable* inTable)
{
    using namespace env_ugens;
    env_fill_file::ft = inTable;
    env_fill_file::ft->fDefineUnit("Linen", sizeof(env_fill_file::Linen), &env_fill_file::Linen_Ctor, nullptr, 0);
}

void EnvFill_Register(InterfaceTable* inTable)
{
    env_ugens::env_fill_file::ft = inTable;
    inTable->fDefineBufGen("env", &EnvFill);
}

void IEnvGen_Register(InterfaceTable* inTable)
{
    using namespace env_ugens;
    env_fill_file::ft = inTable;
    env_fill_file::ft->fDefineUnit("IEnvGen", sizeof(env_fill_file::IEnvGen), &env_fill_file::IEnvGen_Ctor, &env_fill_file::IEnvGen_Dtor, 0);
}
