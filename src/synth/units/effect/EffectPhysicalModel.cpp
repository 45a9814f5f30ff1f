// A mass on a damped spring, and a ball bouncing on a moving floor (its
// position, or the strength of each impact). Each instance record holds the
// whole state; nothing is allocated.

#include "synth/units/effect/EffectFamily.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_Library.h"

#include <algorithm>
#include <cmath>


namespace effect_physical_model_file {
using namespace effect_ugens;
namespace {

// Each unit advances its record one sample at a time, velocity first and then position from the
// new velocity, both measured per sample rather than per second. A constructor checks the wiring,
// sets the starting state and runs the process function for one sample, so the state must be set
// before that call. Later calls copy the state into locals, loop over the block and store it back.
// The two ball models share their input scaling through one helper struct.
InterfaceTable* ft = nullptr;

struct Spring : public Unit {
    float m_pos;
    float m_vel;
};

struct Ball : public Unit {
    float m_pos;
    float m_vel;
    float m_prev;
};

struct TBall : public Unit {
    double m_pos;
    float m_vel;
    double m_prev;
};

void Spring_next(Unit* unit, int inNumSamples)
{
    Spring* u = static_cast<Spring*>(unit);
    const float* force = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const float c = float(u->mRate->mSampleDur);
    const float r = float(u->mRate->mSampleRate);
    const float k = in0(u, 1) * c;
    const float d = 1.f - in0(u, 2);
    float p = u->m_pos;
    float v = u->m_vel;
    for (int i = 0; i < inNumSamples; ++i) {
        // The pull uses the position from before this step; the new velocity then moves the
        // position.
        const float f = force[i * step] * c - p * k;
        v = (v + f) * d;
        p = p + v;
        // c and r cancel, so the output is force minus position times input 1: force 1, position
        // 0.2 and input 3 give 0.4. Damping touches only the velocity.
        o[i] = f * r;
    }
    u->m_pos = p;
    u->m_vel = v;
}

void Spring_Ctor(Unit* unit)
{
    Spring* u = static_cast<Spring*>(unit);
    if (!checkWiring(ft, u, 3))
        return;
    u->mCalcFunc = &Spring_next;
    u->m_vel = 0.f;
    u->m_pos = 0.f;
    Spring_next(u, 1);
}

// Per-block quantities shared by both ball models.
struct BallBlock {
    // g is the velocity lost per sample, stick the distance from the floor within which contact is
    // soft, d the share of speed a bounce keeps, and maxvel the cap on floor movement per sample,
    // about 0.0208 at 48000 Hz.
    float gravity, g, stick, d, maxvel;
    explicit BallBlock(const Unit* u)
    {
        const float c = float(u->mRate->mSampleDur);
        gravity = in0(u, 1);
        g = c * gravity;
        stick = gravity * in0(u, 3);
        d = 1.f - in0(u, 2);
        maxvel = 1000.f * c;
    }
};

void Ball_next(Unit* unit, int inNumSamples)
{
    Ball* u = static_cast<Ball*>(unit);
    const float* floorIn = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const BallBlock b(u);
    const float coupling = b.maxvel;
    const double restZone = double(b.stick) * 0.005;
    float p = u->m_pos, v = u->m_vel, q = u->m_prev;
    RGen& rgen = *u->mParent->mRGen;
    for (int i = 0; i < inNumSamples; ++i) {
        const float h = floorIn[i * step];
        v = v - b.g;
        p = p + v;
        const float dist = p - h;
        // A floor jumping from 0 to 1 counts as a movement of only maxvel, so a step in the input
        // does not throw the ball at full speed.
        const float floorVel = std::clamp(h - q, -b.maxvel, b.maxvel);
        const float w = floorVel - v;
        if (std::fabs(dist) < b.stick) {
            if (double(std::fabs(dist)) < restZone) {
                // The next step drops the ball by g, back onto the floor, so over a still floor it
                // stays at rest in this branch.
                v = 0.f;
                p = h + b.g;
            } else {
                // Closes a fixed fraction of the speed and height gaps per sample, about 2% at
                // 48000 Hz.
                v = v + w * coupling;
                p = p + (h - p) * coupling;
            }
        } else if (dist <= 0.f) {
            // Mirrors the overshoot: 0.1 below the floor becomes 0.1 above. The velocity relative
            // to the floor flips and shrinks, so -0.01 over a still floor with d 0.9 gives 0.009
            // before the noise.
            p = h - dist;
            v = b.d * w + rgen.frand() * 0.00005f * b.gravity;
        }
        o[i] = p;
        q = h;
    }
    u->m_pos = p;
    u->m_vel = v;
    u->m_prev = q;
}

void Ball_Ctor(Unit* unit)
{
    Ball* u = static_cast<Ball*>(unit);
    if (!checkWiring(ft, u, 4))
        return;
    u->mCalcFunc = &Ball_next;
    u->m_vel = 0.f;
    // Starting both at the floor input makes the first floor movement zero.
    u->m_pos = u->m_prev = in0(u, 0);
    Ball_next(u, 1);
}

void TBall_next(Unit* unit, int inNumSamples)
{
    TBall* u = static_cast<TBall*>(unit);
    const float* floorIn = in(u, 0);
    const int step = stride(u, 0);
    float* o = out(u, 0);
    const BallBlock b(u);
    // Contact closes gaps ten times faster than in Ball_next.
    const float coupling = 10.f * b.maxvel;
    const double stick = b.stick;
    const double restZone = stick * 0.005;
    double p = u->m_pos, q = u->m_prev;
    float v = u->m_vel;
    RGen& rgen = *u->mParent->mRGen;
    for (int i = 0; i < inNumSamples; ++i) {
        const double h = floorIn[i * step];
        v = v - b.g;
        p = p + v;
        const double dist = p - h;
        const float floorVel = std::clamp(float(h - q), -b.maxvel, b.maxvel);
        const float w = floorVel - v;
        float impact = 0.f;
        if (std::fabs(dist) < stick) {
            if (std::fabs(dist) < restZone) {
                v = 0.f;
                p = h + b.g;
            } else {
                v = v + w * coupling;
                p = p + (h - p) * coupling;
            }
        } else if (dist <= 0.0) {
            p = h - dist;
            impact = b.d * w;
            // The noise goes into the velocity only, after the impact is taken, so the output
            // stays free of it.
            v = impact + rgen.frand() * 0.001f * b.gravity;
        }
        o[i] = impact;
        q = h;
    }
    u->m_pos = p;
    u->m_vel = v;
    u->m_prev = q;
}

void TBall_Ctor(Unit* unit)
{
    TBall* u = static_cast<TBall*>(unit);
    if (!checkWiring(ft, u, 4))
        return;
    u->mCalcFunc = &TBall_next;
    u->m_vel = 0.f;
    u->m_pos = u->m_prev = double(in0(u, 0));
    TBall_next(u, 1);
}

} // namespace
} // namespace effect_physical_model_file

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kPhysicalModelingInputs[] = {
    {"Spring", 3}, {"Ball", 4}, {"TBall", 4}
};

void PhysicalModeling_Load(InterfaceTable* inTable)
{
    effect_physical_model_file::ft = inTable;
    effect_physical_model_file::ft->fDefineUnit("Spring", sizeof(effect_physical_model_file::Spring), &effect_physical_model_file::Spring_Ctor, nullptr, 0);
    effect_physical_model_file::ft->fDefineUnit("Ball", sizeof(effect_physical_model_file::Ball), &effect_physical_model_file::Ball_Ctor, nullptr, 0);
    effect_physical_model_file::ft->fDefineUnit("TBall", sizeof(effect_physical_model_file::TBall), &effect_physical_model_file::TBall_Ctor, nullptr, 0);
    // These counts equal the ones the constructors pass to checkWiring; change both together.
    DeclareUnitInputs(kPhysicalModelingInputs);
}
