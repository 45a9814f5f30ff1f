// The biquad equaliser filters: one direct-form-II engine with control-rate
// (ramped by filter loops), audio-rate (recomputed per group of three) and
// fixed-coefficient forms; each kind gives only its coefficient formulas.

#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

namespace filter_ugens {

namespace filter_biquad_file {
namespace {

// Eight equaliser units run one second-order recursion that keeps two past values and applies five
// coefficients to them. A kind struct per unit turns its parameters into those coefficients and
// says which record fields remember the parameters. The constructor picks a calculation function
// from the parameter rates, fills the remembered parameters and the coefficients, then runs one
// sample. From then on a block loads coefficients and state from the record, recomputes
// coefficients only where a parameter differs from the remembered one, and saves the state for the
// next block. The remembered parameters must therefore be set before the first sample runs.
struct BiquadState : public Unit {
    // m_y1 and m_y2 hold the last two values of the recursion's inner signal w, not past outputs.
    // m_b1 and m_b2 are added in the recursion, so they carry the opposite sign to the denominator
    // terms of the transfer function.
    double m_y1, m_y2, m_a0, m_a1, m_a2, m_b1, m_b2;
    float m_freq;
};
struct BLowPass : public BiquadState {
    float m_rq;
};
struct BHiPass : public BiquadState {
    float m_rq;
};
struct BAllPass : public BiquadState {
    float m_rq;
};
struct BBandPass : public BiquadState {
    float m_bw;
};
struct BBandStop : public BiquadState {
    float m_bw;
};
struct BPeakEQ : public BiquadState {
    float m_rq;
    float m_db;
};
struct BLowShelf : public BiquadState {
    float m_rs;
    float m_db;
};
struct BHiShelf : public BiquadState {
    float m_rs;
    float m_db;
};

constexpr double kTwoPi = 6.283185307179586;

// a0, a1, a2, b1, b2
using Coefs = double[5];

// Turns a frequency in Hz into radians per sample at the unit's own rate, with its sine and
// cosine. At 48000 samples a second, 12000 Hz gives w0 = pi/2, s = 1 and c = 0.
struct Angle {
    double w0, s, c;
    Angle(const Unit* u, float inFreq)
    {
        w0 = (inFreq * kTwoPi) * u->mRate->mSampleDur;
        ::sincos(w0, &s, &c);
    }
};

// Dividing the decibels by 40 rather than 20 gives the square root of the amplitude ratio, because
// the peak and shelf formulas reach a gain of A squared. For 12 dB, A is about 1.995 and the full
// boost about 3.98.
inline double gainA(float inDb) { return std::pow(10.0, inDb * 0.025); }

// Low- and high-pass share alpha, normaliser and poles.
template <bool HighPass>
inline void passCoefs(const Unit* u, const float* p, Coefs& k)
{
    const Angle a(u, p[0]);
    // p[1] multiplies here where a Q would divide, so it acts as 1/Q and a smaller value gives a
    // sharper resonance.
    const double alpha = a.s * 0.5 * p[1];
    // Dividing by 1 + alpha makes the leading denominator term 1, which the recursion relies on
    // because it adds x unscaled.
    const double n = 1.0 / (1.0 + alpha);
    if (HighPass) {
        // The three high-pass numerator terms stand as 1, -2, 1, so they sum to zero and a
        // constant input is removed.
        k[0] = (1.0 + a.c) * 0.5 * n;
        k[1] = -(1.0 + a.c) * n;
    } else {
        // At a quarter of the sample rate with p[1] = 1, alpha is 0.5 and n is 2/3, which gives
        // 1/3, 2/3, 1/3 here and feedback terms 0 and -1/3. The gain for a constant input is then
        // (4/3) / (4/3) = 1.
        k[0] = (1.0 - a.c) * 0.5 * n;
        k[1] = (1.0 - a.c) * n;
    }
    k[2] = k[0];
    k[3] = 2.0 * a.c * n;
    k[4] = (1.0 - alpha) * -n;
}

struct LowPassKind {
    using Record = BLowPass;
    static constexpr int kParams = 2;
    static constexpr bool kSinglesRecord = true;
    // Gives the address of the field that remembers p[1], so that Cache can both read and write it
    // without knowing the record's field names.
    static float* second(BLowPass* u) { return &u->m_rq; }
    static void coefs(const Unit* u, const float* p, Coefs& k) { passCoefs<false>(u, p, k); }
};
struct HiPassKind {
    using Record = BHiPass;
    static constexpr int kParams = 2;
    static constexpr bool kSinglesRecord = false;
    static float* second(BHiPass* u) { return &u->m_rq; }
    static void coefs(const Unit* u, const float* p, Coefs& k) { passCoefs<true>(u, p, k); }
};
struct AllPassKind {
    using Record = BAllPass;
    static constexpr int kParams = 2;
    static constexpr bool kSinglesRecord = true;
    static float* second(BAllPass* u) { return &u->m_rq; }
    // The numerator is the denominator's coefficients in reverse order, which is what keeps the
    // gain at 1 for any frequency while the phase turns. A change to one of k[0], k[1] or k[2]
    // without its partner breaks that. k[3] and k[0] are computed first because k[1] and k[4] are
    // taken from them.
    static void coefs(const Unit* u, const float* p, Coefs& k)
    {
        const Angle a(u, p[0]);
        const double alpha = a.s * 0.5 * p[1];
        const double n = 1.0 / (1.0 + alpha);
        k[3] = 2.0 * a.c * n;
        k[0] = (1.0 - alpha) * n;
        k[1] = -k[3];
        k[2] = 1.0;
        k[4] = -k[0];
    }
};

// The bandwidth goes through sinh together with w0, so alpha depends on the frequency as well as
// on inBw. At a quarter of the sample rate with inBw = 1, the argument is about 0.544 and alpha
// about 0.572.
inline double bandAlpha(const Angle& a, float inBw)
{
    return a.s * std::sinh(((inBw * 0.34657359027997) * a.w0) / a.s);
}

struct BandPassKind {
    using Record = BBandPass;
    static constexpr int kParams = 2;
    static constexpr bool kSinglesRecord = false;
    static float* second(BBandPass* u) { return &u->m_bw; }
    // With a middle term of 0 and outer terms of opposite sign, the numerator vanishes at 0 Hz and
    // at half the sample rate. Scaling by alpha brings the gain at the centre frequency to exactly
    // 1, whatever the bandwidth.
    static void coefs(const Unit* u, const float* p, Coefs& k)
    {
        const Angle a(u, p[0]);
        const double alpha = bandAlpha(a, p[1]);
        const double n = 1.0 / (1.0 + alpha);
        k[0] = alpha * n;
        k[1] = 0.0;
        k[2] = -k[0];
        k[3] = 2.0 * a.c * n;
        k[4] = (1.0 - alpha) * -n;
    }
};
struct BandStopKind {
    using Record = BBandStop;
    static constexpr int kParams = 2;
    static constexpr bool kSinglesRecord = false;
    static float* second(BBandStop* u) { return &u->m_bw; }
    // The numerator n, -2cn, n is zero at the centre frequency, so that frequency is cancelled,
    // while a constant input passes with gain 1. k[1] is the negated k[3], so k[3] has to be set
    // first.
    static void coefs(const Unit* u, const float* p, Coefs& k)
    {
        const Angle a(u, p[0]);
        const double alpha = bandAlpha(a, p[1]);
        const double n = 1.0 / (1.0 + alpha);
        k[3] = 2.0 * a.c * n;
        k[0] = n;
        k[1] = -k[3];
        k[2] = n;
        k[4] = (1.0 - alpha) * -n;
    }
};
struct PeakEQKind {
    using Record = BPeakEQ;
    static constexpr int kParams = 3;
    static constexpr bool kSinglesRecord = true;
    static float* second(BPeakEQ* u) { return &u->m_rq; }
    static float* third(BPeakEQ* u) { return &u->m_db; }
    // A multiplies alpha in the numerator and divides it in the denominator, so the gain at the
    // centre is A squared. At 0 dB, A is 1, numerator and denominator match, and the filter passes
    // its input unchanged.
    static void coefs(const Unit* u, const float* p, Coefs& k)
    {
        const Angle a(u, p[0]);
        const double A = gainA(p[2]);
        const double alpha = a.s * 0.5 * p[1];
        const double n = 1.0 / (1.0 + alpha / A);
        k[3] = 2.0 * a.c * n;
        k[0] = (1.0 + alpha * A) * n;
        k[1] = -k[3];
        k[2] = (1.0 - alpha * A) * n;
        k[4] = (1.0 - alpha / A) * -n;
    }
};

// Terms that both shelf kinds combine with different signs. i and j are A + 1 and A - 1 times the
// cosine, and k carries alpha.
struct Shelf {
    double A, i, j, k;
    Shelf(const Angle& a, float inRs, float inDb)
    {
        A = gainA(inDb);
        // At inRs = 1 the gain drops out of the root, leaving sqrt(2), so alpha is then the same
        // for any boost or cut.
        const double alpha = a.s * 0.5 * std::sqrt((A + 1.0 / A) * (inRs - 1.0) + 2.0);
        i = (A + 1.0) * a.c;
        j = (A - 1.0) * a.c;
        k = 2.0 * std::sqrt(A) * alpha;
    }
};

struct LowShelfKind {
    using Record = BLowShelf;
    static constexpr int kParams = 3;
    static constexpr bool kSinglesRecord = true;
    static float* second(BLowShelf* u) { return &u->m_rs; }
    static float* third(BLowShelf* u) { return &u->m_db; }
    // The signs put the gain on the low side: a constant input is scaled by A squared and half the
    // sample rate by 1. n is the inverse of the leading denominator term, as in the other kinds.
    static void coefs(const Unit* u, const float* p, Coefs& c)
    {
        const Angle a(u, p[0]);
        const Shelf s(a, p[1], p[2]);
        const double A = s.A;
        const double n = 1.0 / ((A + 1.0) + s.j + s.k);
        c[0] = A * ((A + 1.0) - s.j + s.k) * n;
        c[1] = 2.0 * A * ((A - 1.0) - s.i) * n;
        c[2] = A * ((A + 1.0) - s.j - s.k) * n;
        c[3] = 2.0 * ((A - 1.0) + s.i) * n;
        c[4] = ((A + 1.0) + s.j - s.k) * -n;
    }
};
struct HiShelfKind {
    using Record = BHiShelf;
    static constexpr int kParams = 3;
    static constexpr bool kSinglesRecord = true;
    static float* second(BHiShelf* u) { return &u->m_rs; }
    static float* third(BHiShelf* u) { return &u->m_db; }
    // This is the low shelf with the cosine negated, so s.i and s.j change sign, and with c[1] and
    // c[3] negated as well. The gain of A squared thus moves to half the sample rate and a
    // constant input keeps gain 1. Edit the two shelves together.
    static void coefs(const Unit* u, const float* p, Coefs& c)
    {
        const Angle a(u, p[0]);
        const Shelf s(a, p[1], p[2]);
        const double A = s.A;
        const double n = 1.0 / ((A + 1.0) - s.j + s.k);
        c[0] = A * ((A + 1.0) + s.j + s.k) * n;
        c[1] = -2.0 * A * ((A - 1.0) + s.i) * n;
        c[2] = A * ((A + 1.0) + s.j - s.k) * n;
        c[3] = -2.0 * ((A - 1.0) - s.i) * n;
        c[4] = ((A + 1.0) - s.j - s.k) * -n;
    }
};

// Moves parameters between a p array, ordered frequency, second, third, and the record fields
// chosen by the kind. K::coefs and the calculation functions use the same order.
template <class K>
struct Cache {
    static void get(typename K::Record* u, float* p)
    {
        p[0] = u->m_freq;
        p[1] = *K::second(u);
        // This must be resolved at compile time, since the two-parameter kinds have no third() to
        // call.
        if constexpr (K::kParams == 3)
            p[2] = *K::third(u);
    }
    static void set(typename K::Record* u, const float* p)
    {
        u->m_freq = p[0];
        *K::second(u) = p[1];
        if constexpr (K::kParams == 3)
            *K::third(u) = p[2];
    }
    static bool same(typename K::Record* u, const float* p)
    {
        float c[3];
        get(u, c);
        // Only the first kParams slots of c were filled, so the loop must not go further. The
        // negated equality makes a NaN count as a change, because it is unequal even to itself.
        for (int k = 0; k < K::kParams; ++k)
            if (!(p[k] == c[k]))
                return false;
        return true;
    }
};

// The slot order has to match storeCoefs and the order in which the kinds fill their arrays.
inline void loadCoefs(const BiquadState* u, Coefs& c)
{
    c[0] = u->m_a0;
    c[1] = u->m_a1;
    c[2] = u->m_a2;
    c[3] = u->m_b1;
    c[4] = u->m_b2;
}
inline void storeCoefs(BiquadState* u, const Coefs& c)
{
    u->m_a0 = c[0];
    u->m_a1 = c[1];
    u->m_a2 = c[2];
    u->m_b1 = c[3];
    u->m_b2 = c[4];
}

// One sample of the recursion. With coefficients 1/3, 2/3, 1/3, 0, -1/3 and zero state, the input
// 1, 0, 0 gives w = 1, 0, -1/3 and outputs 1/3, 2/3, 2/9.
inline double biquad(double x, const Coefs& c, double& w1, double& w2)
{
    const double w = x + c[3] * w1 + c[4] * w2;
    const double y = c[0] * w + c[1] * w1 + c[2] * w2;
    // The shift comes after y is worked out, and w2 must take the old w1 before w1 is overwritten.
    w2 = w1;
    w1 = w;
    return y;
}

// Every kind's recursion and output, for the grouped runs of blocks whose
// coefficients step.
struct BiquadShape {
    static constexpr int kCoefs = 5;
    // The 1.0 matches biquad(), where x enters the recursion unscaled.
    static TwoPoles poles(const Coefs& c) { return {1.0, c[3], c[4]}; }
    // The input argument is unnamed because the output depends on it only through w.
    static double output(double, const Coefs& c, double w, double w1, double w2)
    {
        return c[0] * w + c[1] * w1 + c[2] * w2;
    }
};

// A block whose coefficients hold: the recursion unrolled, each output the
// same sum of the new state and the two before it.
inline void biquadFixed(const Rate* inRate, const float* x, float* o, const Coefs& c, double& w1, double& w2)
{
    // Rebuilds the block length from whole groups of three and the leftovers: 21 groups and 1
    // leftover make 64 samples.
    const int n = inRate->mFilterLoops * 3 + inRate->mFilterRemain;
    twoPoleRun(x, n, 1.0, c[3], c[4], w1, w2, [&](int i, float, double w, double wa, double wb) {
        o[i] = static_cast<float>(c[0] * w + c[1] * wa + c[2] * wb);
    });
}

// Control-rate form: parameters once per block, a change ramped by filter loops.
template <class K>
void biquadNextK(typename K::Record* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float p[3];
    // Input 0 is the signal, so parameter k sits at input k + 1.
    for (int k = 0; k < K::kParams; ++k)
        p[k] = in0(unit, 1 + k);
    Coefs c;
    loadCoefs(unit, c);
    double w1 = unit->m_y1, w2 = unit->m_y2;
    // The state is captured by reference, so each call moves w1 and w2 on for the samples after
    // it.
    const auto sample = [&](int i, const Coefs& k) { o[i] = static_cast<float>(biquad(x[i], k, w1, w2)); };
    if (Cache<K>::same(unit, p)) {
        biquadFixed(unit->mRate, x, o, c, w1, w2);
    } else {
        // Recording the new values now lets the next block take the unramped path if the
        // parameters stay put.
        Cache<K>::set(unit, p);
        Coefs next, slope;
        K::coefs(unit, p, next);
        const Rate* rate = unit->mRate;
        filterSlopes(rate, c, next, slope);
        // Both branches ramp from c by slope and advance the same w1 and w2; they differ only in
        // how the recursion is carried out.
        if (groupedRecursions())
            twoPoleThreesRun<BiquadShape>(x, o, rate->mFilterLoops, rate->mFilterRemain, LoopRamp<5>{c, slope}, w1,
                                          w2);
        else
            filterLoops(rate, c, slope, sample);
        // The exact target is stored, not the end of the ramp, so rounding from the repeated slope
        // additions does not build up over blocks and the coefficients agree with the parameters
        // just recorded.
        storeCoefs(unit, next);
    }
    // Only the state handed to the next block is passed through zapgremlins here, once per block.
    unit->m_y1 = zapgremlins(w1);
    unit->m_y2 = zapgremlins(w2);
}

// Audio-rate form: parameters read at the first sample of each group of three;
// a change recomputes the coefficients for that group, without a ramp.
template <class K>
void biquadNextA(typename K::Record* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    // The third pointer is null for two-parameter kinds. The loops over pin stop at kParams, so it
    // is not read.
    const float* pin[3] = {in(unit, 1), in(unit, 2), K::kParams == 3 ? in(unit, 3) : nullptr};
    Coefs c;
    loadCoefs(unit, c);
    double w1 = unit->m_y1, w2 = unit->m_y2;
    const int loops = unit->mRate->mFilterLoops;
    const int remain = unit->mRate->mFilterRemain;
    // Group m's coefficients, worked out again where its parameters changed.
    const auto coefsAt = [&](int m, Coefs& outC) {
        if (m < loops) {
            float p[3];
            for (int k = 0; k < K::kParams; ++k)
                p[k] = pin[k][3 * m];
            if (!Cache<K>::same(unit, p)) {
                Cache<K>::set(unit, p);
                K::coefs(unit, p, c);
            }
        }
        // Hands out a copy because arrays cannot be assigned, and leaves c as the running value
        // that is stored at the end of the block.
        std::memcpy(outC, c, sizeof c);
    };
    // The singles' parameters, which some kinds keep, read before any output
    // may overwrite them.
    float last[3] = {};
    // With 21 groups and 1 leftover this reads sample 63, the last of the block.
    if (remain > 0)
        for (int k = 0; k < K::kParams; ++k)
            last[k] = pin[k][3 * loops + remain - 1];
    if (groupedRecursions()) {
        twoPoleThreesRun<BiquadShape>(x, o, loops, remain, coefsAt, w1, w2);
    } else {
        int i = 0;
        Coefs k;
        for (int g = 0; g < loops; ++g, i += 3) {
            // The parameters of the group are read here, before its outputs are written. The call
            // also updates c, which the three samples below use.
            coefsAt(g, k);
            // All three inputs are taken first, so writing an output into a shared buffer cannot
            // disturb the rest of the group.
            const double x0 = x[i], x1 = x[i + 1], x2 = x[i + 2];
            o[i] = static_cast<float>(biquad(x0, c, w1, w2));
            o[i + 1] = static_cast<float>(biquad(x1, c, w1, w2));
            o[i + 2] = static_cast<float>(biquad(x2, c, w1, w2));
        }
        // Leftover samples do not look at the parameters and run on with c as it stands.
        for (int r = 0; r < remain; ++r, ++i)
            o[i] = static_cast<float>(biquad(x[i], c, w1, w2));
    }
    if constexpr (K::kSinglesRecord)
        if (remain > 0)
            Cache<K>::set(unit, last);
    storeCoefs(unit, c);
    unit->m_y1 = zapgremlins(w1);
    unit->m_y2 = zapgremlins(w2);
}

// Fixed coefficients, for scalar parameters.
void BLowPass_next_ii(BiquadState* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    Coefs c;
    // Parameter inputs are not read here, so the coefficients set by the constructor serve for as
    // long as this function is the one in use.
    loadCoefs(unit, c);
    double w1 = unit->m_y1, w2 = unit->m_y2;
    biquadFixed(unit->mRate, x, o, c, w1, w2);
    unit->m_y1 = zapgremlins(w1);
    unit->m_y2 = zapgremlins(w2);
}
// The stored coefficients alone separate high-pass from low-pass, so the same loop serves both.
void BHiPass_next_ii(BiquadState* unit, int n) { BLowPass_next_ii(unit, n); }

// The constructor's one sample runs the control-rate form, whichever form it
// chose: the parameters equal their caches, so it uses the stored coefficients.
template <class K>
void biquadCtor(typename K::Record* unit, UnitCalcFunc inAudio, UnitCalcFunc inControl,
                UnitCalcFunc inFixed = nullptr)
{
    if (!checkWiring(unit, 1 + K::kParams))
        return;
    // Audio-rate form needs all parameters at audio rate. A mix, such as an audio-rate frequency
    // with a control-rate second parameter, falls to the control-rate form, which reads one value
    // per block.
    bool allAudio = true, allScalar = true;
    for (int k = 1; k <= K::kParams; ++k) {
        allAudio = allAudio && isAudio(unit, k);
        allScalar = allScalar && isScalar(unit, k);
    }
    if (allAudio)
        unit->mCalcFunc = inAudio;
    else if (inFixed && allScalar)
        unit->mCalcFunc = inFixed;
    else
        unit->mCalcFunc = inControl;
    float p[3];
    for (int k = 0; k < K::kParams; ++k)
        p[k] = in0(unit, 1 + k);
    // Parameters, coefficients and zeroed state must all be in place before the sample at the end
    // is run.
    Cache<K>::set(unit, p);
    Coefs c;
    K::coefs(unit, p, c);
    storeCoefs(unit, c);
    unit->m_y1 = unit->m_y2 = 0.0;
    runOneSampleSuspended(unit, inControl);
}

// These wrappers give each kind and rate a plain named function that can be passed to calcOf as a
// template argument.
void BLowPass_next_aa(BLowPass* u, int n) { biquadNextA<LowPassKind>(u, n); }
void BLowPass_next_kk(BLowPass* u, int n) { biquadNextK<LowPassKind>(u, n); }
void BHiPass_next_aa(BHiPass* u, int n) { biquadNextA<HiPassKind>(u, n); }
void BHiPass_next_kk(BHiPass* u, int n) { biquadNextK<HiPassKind>(u, n); }
void BAllPass_next_aa(BAllPass* u, int n) { biquadNextA<AllPassKind>(u, n); }
void BAllPass_next_kk(BAllPass* u, int n) { biquadNextK<AllPassKind>(u, n); }
void BBandPass_next_aa(BBandPass* u, int n) { biquadNextA<BandPassKind>(u, n); }
void BBandPass_next_kk(BBandPass* u, int n) { biquadNextK<BandPassKind>(u, n); }
void BBandStop_next_aa(BBandStop* u, int n) { biquadNextA<BandStopKind>(u, n); }
void BBandStop_next_kk(BBandStop* u, int n) { biquadNextK<BandStopKind>(u, n); }
void BPeakEQ_next_aaa(BPeakEQ* u, int n) { biquadNextA<PeakEQKind>(u, n); }
void BPeakEQ_next_kkk(BPeakEQ* u, int n) { biquadNextK<PeakEQKind>(u, n); }
void BLowShelf_next_aaa(BLowShelf* u, int n) { biquadNextA<LowShelfKind>(u, n); }
void BLowShelf_next_kkk(BLowShelf* u, int n) { biquadNextK<LowShelfKind>(u, n); }
void BHiShelf_next_aaa(BHiShelf* u, int n) { biquadNextA<HiShelfKind>(u, n); }
void BHiShelf_next_kkk(BHiShelf* u, int n) { biquadNextK<HiShelfKind>(u, n); }

void BLowPass_Ctor(BLowPass* unit)
{
    // Only low-pass and high-pass supply a fixed form. The other kinds run scalar parameters
    // through the control-rate form, which finds them unchanged and skips the recomputation.
    biquadCtor<LowPassKind>(unit, calcOf<BLowPass_next_aa>, calcOf<BLowPass_next_kk>,
        calcOf<BLowPass_next_ii>);
}
void BHiPass_Ctor(BHiPass* unit)
{
    biquadCtor<HiPassKind>(unit, calcOf<BHiPass_next_aa>, calcOf<BHiPass_next_kk>,
        calcOf<BHiPass_next_ii>);
}
void BAllPass_Ctor(BAllPass* unit)
{
    biquadCtor<AllPassKind>(unit, calcOf<BAllPass_next_aa>, calcOf<BAllPass_next_kk>);
}
void BBandPass_Ctor(BBandPass* unit)
{
    biquadCtor<BandPassKind>(unit, calcOf<BBandPass_next_aa>, calcOf<BBandPass_next_kk>);
}
void BBandStop_Ctor(BBandStop* unit)
{
    biquadCtor<BandStopKind>(unit, calcOf<BBandStop_next_aa>, calcOf<BBandStop_next_kk>);
}
void BPeakEQ_Ctor(BPeakEQ* unit)
{
    biquadCtor<PeakEQKind>(unit, calcOf<BPeakEQ_next_aaa>, calcOf<BPeakEQ_next_kkk>);
}
void BLowShelf_Ctor(BLowShelf* unit)
{
    biquadCtor<LowShelfKind>(unit, calcOf<BLowShelf_next_aaa>, calcOf<BLowShelf_next_kkk>);
}
void BHiShelf_Ctor(BHiShelf* unit)
{
    biquadCtor<HiShelfKind>(unit, calcOf<BHiShelf_next_aaa>, calcOf<BHiShelf_next_kkk>);
}

const UnitRow kRows[] = {
    kind<BLowPass, BLowPass_Ctor>("BLowPass"),   kind<BHiPass, BHiPass_Ctor>("BHiPass"),
    kind<BBandPass, BBandPass_Ctor>("BBandPass"), kind<BBandStop, BBandStop_Ctor>("BBandStop"),
    kind<BPeakEQ, BPeakEQ_Ctor>("BPeakEQ"),     kind<BAllPass, BAllPass_Ctor>("BAllPass"),
    kind<BLowShelf, BLowShelf_Ctor>("BLowShelf"), kind<BHiShelf, BHiShelf_Ctor>("BHiShelf"),
};

} // namespace
} // namespace filter_biquad_file

// The span refers to a static array, so it stays valid after the call returns.
std::span<const UnitRow> biquadKinds() { return filter_biquad_file::kRows; }

} // namespace filter_ugens
