// DemandEnvGen: an envelope whose segments (duration, shape, curvature, end
// level) are pulled from its inputs one segment at a time. Transcendentals
// run only when a segment is set up; the per-sample advance is a recurrence.

#include "synth/units/demand/DemandFamily.h"

#include <cfloat>

namespace demand_ugens {

namespace demand_env_file {
namespace {

// Produces an envelope sample by sample from segments described by demand streams.
// DemandEnvGen_run copies the unit's state into an EnvState, and for each sample either restarts
// the streams, begins a segment, fires the done action or advances the current one, then stores
// the state back. newSegment pulls a segment's values and has setUp turn them into the
// coefficients that advance uses, so the two switches must agree on what each field means for a
// shape. The template flag separates an audio-rate gate, applied per sample, from a gate applied
// once per call.
enum {
    d_env_level = 0,
    d_env_dur,
    d_env_shape,
    d_env_curve,
    d_env_gate,
    d_env_reset,
    d_env_levelScale,
    d_env_levelBias,
    d_env_timeScale,
    d_env_doneAction,
    d_env_numInputs
};

enum {
    shape_Step = 0,
    shape_Linear = 1,
    shape_Exponential = 2,
    shape_Sine = 3,
    shape_Welch = 4,
    shape_Curve = 5,
    shape_Squared = 6,
    shape_Cubed = 7,
    shape_Sustain = 9999
};

// The envelope's state, held in locals for one calc call.
struct EnvState {
    double a2, b1, y1, y2, grow;
    double level;
    float phase;
    int32 shape;
    double curve;
    bool release;
    bool running;
};

inline double signedSqrt(double x) { return x < 0. ? -std::sqrt(-x) : std::sqrt(x); }

inline void advance(EnvState& s)
{
    switch (s.shape) {
    case shape_Linear:
        s.level += s.grow;
        break;
    case shape_Exponential:
        s.level *= s.grow;
        break;
    case shape_Sine: {
        // Computes the next cosine from the last two, using cos((n+1)w) = 2 cos(w) cos(nw) -
        // cos((n-1)w), with b1 holding 2 cos(w). Going from 0 to 1 in 2 samples, a2 and y1 are 0.5
        // and b1 and y2 are 0, so the level runs 0.5, then 1.
        const double y0 = s.b1 * s.y1 - s.y2;
        s.level = s.a2 - y0;
        s.y2 = s.y1;
        s.y1 = y0;
        break;
    }
    case shape_Welch: {
        const double y0 = s.b1 * s.y1 - s.y2;
        s.level = s.a2 + y0;
        s.y2 = s.y1;
        s.y1 = y0;
        break;
    }
    case shape_Curve:
        s.b1 *= s.grow;
        s.level = s.a2 - s.b1;
        break;
    case shape_Squared:
        s.y1 += s.grow;
        // Squaring with the sign kept lets the level cross zero. From -4 to 4 in 4 samples, y1
        // goes -2, -1, 0, 1, 2 and the level -4, -1, 0, 1, 4.
        s.level = s.y1 * std::fabs(s.y1);
        break;
    case shape_Cubed:
        s.y1 += s.grow;
        s.level = s.y1 * s.y1 * s.y1;
        break;
    default: // step, sustain and unknown shapes hold
        break;
    }
}

void setUp(DemandEnvGen* unit, EnvState& s, double endLevel, double count)
{
    double L = s.level;
    double E = endLevel;
    switch (s.shape) {
    case shape_Step:
        s.level = E;
        break;
    case shape_Linear:
        s.grow = (E - L) / count;
        break;
    case shape_Exponential:
        // A ratio needs nonzero ends, so a zero is replaced by 0.0001 with the other end's sign.
        // From 1 to 0 in 4 samples the ratio is 0.0001 and grow is 0.1, giving 0.1, 0.01, 0.001
        // and 0.0001. The new start is written back because advance multiplies s.level itself.
        if (L == 0.) {
            L = E < 0. ? -0.0001 : 0.0001;
            s.level = L;
        }
        if (E == 0.)
            E = L < 0. ? -0.0001 : 0.0001;
        s.grow = std::pow(E / L, 1. / count);
        break;
    case shape_Sine: {
        const double w = M_PI / count;
        s.a2 = (E + L) * 0.5;
        s.b1 = 2. * std::cos(w);
        s.y1 = (E - L) * 0.5;
        // The sine of a quarter turn minus w equals cos(w), which makes y2 the value one step
        // before the start, as the recurrence needs.
        s.y2 = s.y1 * std::sin(M_PI * 0.5 - w);
        s.level = s.a2 - s.y1;
        break;
    }
    case shape_Welch: {
        const double w = (M_PI * 0.5) / count;
        s.b1 = 2. * std::cos(w);
        // A rise follows the first quarter of a sine up from L, a fall the first quarter of a
        // cosine down to E. Both are kept as an offset above the lower end, and y2 again holds the
        // value one step earlier.
        if (E >= L) {
            s.a2 = L;
            s.y1 = 0.;
            s.y2 = -std::sin(w) * (E - L);
        } else {
            s.a2 = E;
            s.y1 = L - E;
            s.y2 = std::cos(w) * (L - E);
        }
        s.level = s.a2 + s.y1;
        break;
    }
    case shape_Curve:
        // Near zero curvature the divisor 1 - exp(curve) approaches 0, so the segment becomes a
        // straight line. The shape has to change too, or advance would use the curve fields that
        // were not set.
        if (std::fabs(s.curve) < 0.001) {
            s.shape = shape_Linear;
            unit->m_shape = shape_Linear;
            s.grow = (E - L) / count;
        } else {
            const double a1 = (E - L) / (1. - std::exp(s.curve));
            s.a2 = L + a1;
            s.b1 = a1;
            // Rounding up matches the number of advances: a phase of 2.5 takes 3 of them to reach
            // zero or below, and after 3 multiplications b1 has been scaled by exp(curve), which
            // puts the level on E.
            s.grow = std::exp(s.curve / std::ceil(count));
        }
        break;
    case shape_Squared:
        s.y1 = signedSqrt(L);
        s.y2 = signedSqrt(E);
        s.grow = (s.y2 - s.y1) / count;
        break;
    case shape_Cubed:
        s.y1 = std::cbrt(L);
        s.y2 = std::cbrt(E);
        s.grow = (s.y2 - s.y1) / count;
        break;
    default:
        break;
    }
}

template <bool kAudioGate>
void newSegment(DemandEnvGen* unit, EnvState& s, int p)
{
    Unit* u = unit;
    const float d = readInput(u, d_env_dur, p);
    // The durations have ended, so the envelope holds. FLT_MAX minus 1 is still FLT_MAX in single
    // precision, so the countdown does not run out by itself.
    if (std::isnan(d)) {
        s.running = false;
        s.release = true;
        s.phase = FLT_MAX;
    } else {
        s.running = true;
        s.release = false;
        const float scaled = u->mInBuf[d_env_timeScale][0] * d;
        // The leftover phase, zero or slightly negative, is added in, so fractional durations do
        // not drift: -0.5 plus 2.5 samples gives 2.
        s.phase = static_cast<float>(static_cast<double>(s.phase) + static_cast<double>(scaled) * u->mRate->mSampleRate);
    }

    float shapeIn, curveIn;
    // The two gate versions pull these inputs in opposite order. That shows when one demand source
    // feeds both, since each pull moves it on, so keep the orders as they are.
    if (kAudioGate) {
        curveIn = readInput(u, d_env_curve, p);
        shapeIn = readInput(u, d_env_shape, p);
    } else {
        shapeIn = readInput(u, d_env_shape, p);
        curveIn = readInput(u, d_env_curve, p);
    }
    s.shape = std::isnan(shapeIn) ? unit->m_shape : qx_float_to_int32(shapeIn);
    s.curve = std::isnan(curveIn) ? unit->m_curve : static_cast<double>(curveIn);

    double count;
    // With one sample or less left, a linear step with a count of 1 reaches the end level in the
    // single advance below.
    if (s.phase <= 1.f) {
        s.shape = shape_Linear;
        count = 1.;
    } else {
        count = s.phase;
    }
    if (static_cast<double>(0.5f * d) < u->mRate->mSampleDur)
        s.shape = shape_Linear;

    const float v = readInput(u, d_env_level, p);
    // The levels have ended: settle on the last target and set release, so that the next sample,
    // finding phase at or below 0, fires the done action if the envelope is running.
    if (std::isnan(v)) {
        s.level = unit->m_endLevel;
        s.release = true;
        s.phase = 0.f;
        s.shape = shape_Step;
    } else {
        const double E = static_cast<double>(u->mInBuf[d_env_levelScale][0]) * v + u->mInBuf[d_env_levelBias][0];
        unit->m_endLevel = E;
        setUp(unit, s, E, count);
        if (!s.running)
            return;
    }
    if (s.running) {
        advance(s);
        s.phase -= 1.f;
    }
}

template <bool kAudioGate>
void restartStreams(DemandEnvGen* unit, EnvState& s, float r, int p)
{
    Unit* u = unit;
    float v;
    if (kAudioGate) {
        resetInput(u, d_env_level);
        v = readInput(u, d_env_level, p);
        resetInput(u, d_env_dur);
        resetInput(u, d_env_shape);
    } else {
        resetInput(u, d_env_level);
        resetInput(u, d_env_dur);
        resetInput(u, d_env_shape);
        resetInput(u, d_env_curve);
        v = readInput(u, d_env_level, 1);
    }
    // An empty restarted level stream leaves the level where it is.
    if (r > 1.f && !std::isnan(v))
        s.level = v;
    s.phase = 0.f;
}

inline void applyGate(float g, bool& running, bool& release)
{
    // A gate of 0.5 keeps the envelope running but marks it for release, so it finishes its
    // segment and then fires the done action. Zero or below pauses it with its phase kept.
    if (g >= 1.f) {
        running = true;
    } else if (g > 0.f) {
        running = true;
        release = true;
    } else {
        running = false;
    }
}

template <bool kAudioGate>
void DemandEnvGen_run(Unit* u, int inNumSamples)
{
    auto* unit = static_cast<DemandEnvGen*>(u);
    float* out = u->mOutBuf[0];
    const float* gate = u->mInBuf[d_env_gate];
    const float* reset = u->mInBuf[d_env_reset];
    const bool audioReset = kAudioGate && u->mInput[d_env_reset]->mCalcRate == calc_FullRate;

    EnvState s{unit->m_a2, unit->m_b1, unit->m_y1, unit->m_y2, unit->m_grow, unit->m_level, unit->m_phase,
               unit->m_shape, unit->m_curve, unit->m_release, unit->m_running};
    float prevreset = unit->m_prevreset;
    // Kept apart from s.running, so a gate that opens or closes takes effect at the next call,
    // while release acts at the next segment end.
    bool gateRunning = unit->m_running;

    for (int i = 0; i < inNumSamples; ++i) {
        const int p = kAudioGate ? i + 1 : 1;
        const float r = audioReset ? reset[i] : reset[0];
        if (r > 0.f && prevreset <= 0.f) {
            restartStreams<kAudioGate>(unit, s, r, p);
            newSegment<kAudioGate>(unit, s, p);
        } else if (s.phase <= 0.f) {
            if (s.running) {
                if (s.release) {
                    ft->fDoneAction(qx_float_to_int32(u->mInBuf[d_env_doneAction][0]), u);
                    s.running = false;
                    s.release = false;
                } else {
                    newSegment<kAudioGate>(unit, s, p);
                }
            }
        } else if (s.running) {
            advance(s);
            s.phase -= 1.f;
        }
        prevreset = r;
        out[i] = static_cast<float>(s.level);
        // Reads gate[i] after out[i] has been written, which relies on the registration flag that
        // keeps input and output buffers separate.
        if (kAudioGate)
            applyGate(gate[i], gateRunning, s.release);
    }
    if (!kAudioGate)
        applyGate(gate[0], gateRunning, s.release);

    unit->m_a2 = s.a2;
    unit->m_b1 = s.b1;
    unit->m_y1 = s.y1;
    unit->m_y2 = s.y2;
    unit->m_grow = s.grow;
    unit->m_level = s.level;
    unit->m_phase = s.phase;
    unit->m_shape = s.shape;
    unit->m_curve = s.curve;
    unit->m_release = s.release;
    unit->m_running = gateRunning;
    unit->m_prevreset = prevreset;
}

void DemandEnvGen_next_k(Unit* u, int n) { DemandEnvGen_run<false>(u, n); }
void DemandEnvGen_next_a(Unit* u, int n) { DemandEnvGen_run<true>(u, n); }

} // namespace
} // namespace demand_env_file

void DemandEnvGen_Ctor(DemandEnvGen* unit)
{
    if (!checkWiring(unit, demand_env_file::d_env_numInputs))
        return;
    const float first = pullIfDemand(unit, demand_env_file::d_env_level, 1);
    unit->m_level = std::isnan(first) ? 0. : static_cast<double>(first);
    unit->m_endLevel = unit->m_level;
    unit->m_release = false;
    unit->m_prevreset = 0.f;
    unit->m_phase = 0.f;
    unit->m_running = unit->mInBuf[demand_env_file::d_env_gate][0] > 0.f;
    // Used only when the first segment's shape or curvature is NaN.
    unit->m_shape = demand_env_file::shape_Linear;
    unit->m_curve = 0.;
    unit->m_a2 = unit->m_b1 = unit->m_y1 = unit->m_y2 = unit->m_grow = 0.;
    unit->mCalcFunc = unit->mInput[demand_env_file::d_env_gate]->mCalcRate == calc_FullRate ? &demand_env_file::DemandEnvGen_next_a
                                                                            : &demand_env_file::DemandEnvGen_next_k;
    // Computes the first output sample, with an audio-rate gate too. It must come last, since the
    // run loads all the fields set above; with an open gate it already pulls the first segment.
    demand_env_file::DemandEnvGen_next_k(unit, 1);
}

} // namespace demand_ugens
