// Second-order low-, high-, band-pass and band-reject filters, with and
// without resonance, and the MidEQ peaking filter. One block engine serves
// all seven; each kind gives its coefficients and its recursion.

#include "synth/units/filter/FilterFamily.h"
#include "synth/units/filter/FilterRecursions.h"

namespace filter_ugens {

namespace filter_resonant_file {
namespace {

struct RLPF : public Unit {
    float m_freq;
    float m_reson;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct RHPF : public Unit {
    float m_freq;
    float m_reson;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct LPF : public Unit {
    float m_freq;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct HPF : public Unit {
    float m_freq;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct BPF : public Unit {
    float m_freq;
    float m_bw;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};
struct BRF : public Unit {
    float m_freq;
    float m_bw;
    double m_y1, m_y2, m_a0, m_a1, m_b2;
};
struct MidEQ : public Unit {
    float m_freq;
    float m_bw;
    float m_db;
    double m_y1, m_y2, m_a0, m_b1, m_b2;
};

constexpr double kSqrt2 = 1.4142135f;

// Coefficient order in every kind: a0, b1, b2 (BRF: a0, a1, b2).
using Coefs = double[3];

// Every kind's recursion is w0 = g x + b1 w1 + b2 w2, and its output a sum
// of x and the three w (output, below): the form the unrolled run takes.
struct Poles {
    double g, b1, b2;
};

// Kinds with two parameters, frequency and a second one.
template <class Record, float Record::*Second>
struct TwoParams {
    static constexpr int kParams = 2;
    static bool same(const Record* u, const float (&p)[2]) { return p[0] == u->m_freq && p[1] == u->*Second; }
    static void keep(Record* u, const float (&p)[2])
    {
        u->m_freq = p[0];
        u->*Second = p[1];
    }
    static void clear(Record* u)
    {
        u->m_freq = uninitializedControl;
        u->*Second = uninitializedControl;
    }
};
template <class Record>
struct FreqParam {
    static constexpr int kParams = 1;
    static bool same(const Record* u, const float (&p)[1]) { return p[0] == u->m_freq; }
    static void keep(Record* u, const float (&p)[1]) { u->m_freq = p[0]; }
    static void clear(Record* u) { u->m_freq = uninitializedControl; }
};

template <class Record>
struct PoleCoefs {
    static void load(const Record* u, Coefs& c)
    {
        c[0] = u->m_a0;
        c[1] = u->m_b1;
        c[2] = u->m_b2;
    }
    static void store(Record* u, const Coefs& c)
    {
        u->m_a0 = c[0];
        u->m_b1 = c[1];
        u->m_b2 = c[2];
    }
};

// The resonant pair shares its poles; only a0 differs.
template <bool HighPass>
inline void resonantCoefs(const Unit* u, float inFreq, float inRq, double inFloor, Coefs& c)
{
    double q = inRq;
    if (q < inFloor)
        q = inFloor;
    const double w = inFreq * u->mRate->mRadiansPerSample;
    const double d = std::tan(w * q * 0.5);
    const double k = (1.0 - d) / (1.0 + d);
    const double b1 = (1.0 + k) * std::cos(w);
    c[0] = HighPass ? (1.0 + k + b1) * 0.25 : (1.0 + k - b1) * 0.25;
    c[1] = b1;
    c[2] = -k;
}

struct RLPFKind : TwoParams<RLPF, &RLPF::m_reson>, PoleCoefs<RLPF> {
    using Record = RLPF;
    static void coefs(const RLPF* u, const float (&p)[2], bool inOneSample, Coefs& c)
    {
        resonantCoefs<false>(u, p[0], p[1], inOneSample ? static_cast<double>(0.001f) : 0.001, c);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = c[0] * x + c[1] * y1 + c[2] * y2;
        const double r = y0 + 2.0 * y1 + y2;
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {c[0], c[1], c[2]}; }
    static double output(double, const Coefs&, double y0, double y1, double y2) { return y0 + 2.0 * y1 + y2; }
};

struct RHPFKind : TwoParams<RHPF, &RHPF::m_reson>, PoleCoefs<RHPF> {
    using Record = RHPF;
    static void coefs(const RHPF* u, const float (&p)[2], bool, Coefs& c)
    {
        resonantCoefs<true>(u, p[0], p[1], static_cast<double>(0.001f), c);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = c[0] * x + c[1] * y1 + c[2] * y2;
        const double r = y0 - 2.0 * y1 + y2;
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {c[0], c[1], c[2]}; }
    static double output(double, const Coefs&, double y0, double y1, double y2) { return y0 - 2.0 * y1 + y2; }
};

template <bool HighPass>
inline void butterworthCoefs(const Unit* u, float inFreq, Coefs& c)
{
    const double half = inFreq * u->mRate->mRadiansPerSample * 0.5;
    const double k = HighPass ? std::tan(half) : 1.0 / std::tan(half);
    const double k2 = k * k;
    const double a0 = 1.0 / (1.0 + kSqrt2 * k + k2);
    c[0] = a0;
    c[1] = HighPass ? a0 * ((1.0 - k2) * 2.0) : a0 * ((1.0 - k2) * -2.0);
    c[2] = a0 * -(k2 + (1.0 - kSqrt2 * k));
}

struct LPFKind : FreqParam<LPF>, PoleCoefs<LPF> {
    using Record = LPF;
    static void coefs(const LPF* u, const float (&p)[1], bool, Coefs& c) { butterworthCoefs<false>(u, p[0], c); }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = c[0] * (y0 + 2.0 * y1 + y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {1.0, c[1], c[2]}; }
    static double output(double, const Coefs& c, double y0, double y1, double y2) { return c[0] * (y0 + 2.0 * y1 + y2); }
};

struct HPFKind : FreqParam<HPF>, PoleCoefs<HPF> {
    using Record = HPF;
    static void coefs(const HPF* u, const float (&p)[1], bool, Coefs& c) { butterworthCoefs<true>(u, p[0], c); }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = c[0] * (y0 - 2.0 * y1 + y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {1.0, c[1], c[2]}; }
    static double output(double, const Coefs& c, double y0, double y1, double y2) { return c[0] * (y0 - 2.0 * y1 + y2); }
};

struct BPFKind : TwoParams<BPF, &BPF::m_bw>, PoleCoefs<BPF> {
    using Record = BPF;
    static void coefs(const BPF* u, const float (&p)[2], bool, Coefs& c)
    {
        const double w = p[0] * u->mRate->mRadiansPerSample;
        const double k = 1.0 / std::tan(w * p[1] * 0.5);
        const double e = 2.0 * std::cos(w);
        const double a0 = 1.0 / (1.0 + k);
        c[0] = a0;
        c[1] = a0 * (k * e);
        c[2] = a0 * (1.0 - k);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = c[0] * (y0 - y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {1.0, c[1], c[2]}; }
    static double output(double, const Coefs& c, double y0, double, double y2) { return c[0] * (y0 - y2); }
};

struct BRFKind : TwoParams<BRF, &BRF::m_bw> {
    using Record = BRF;
    static void load(const BRF* u, Coefs& c)
    {
        c[0] = u->m_a0;
        c[1] = u->m_a1;
        c[2] = u->m_b2;
    }
    static void store(BRF* u, const Coefs& c)
    {
        u->m_a0 = c[0];
        u->m_a1 = c[1];
        u->m_b2 = c[2];
    }
    static void coefs(const BRF* u, const float (&p)[2], bool, Coefs& c)
    {
        const double w = p[0] * u->mRate->mRadiansPerSample;
        const double k = std::tan(w * p[1] * 0.5);
        const double e = 2.0 * std::cos(w);
        const double a0 = 1.0 / (1.0 + k);
        c[0] = a0;
        c[1] = -e * a0;
        c[2] = a0 * (1.0 - k);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double v = c[1] * y1;
        const double y0 = x - v - c[2] * y2;
        const double r = c[0] * (y0 + y2) + v;
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {1.0, -c[1], -c[2]}; }
    static double output(double, const Coefs& c, double y0, double y1, double y2) { return c[0] * (y0 + y2) + c[1] * y1; }
};

struct MidEQKind : PoleCoefs<MidEQ> {
    using Record = MidEQ;
    static constexpr int kParams = 3;
    static bool same(const MidEQ* u, const float (&p)[3])
    {
        return p[0] == u->m_freq && p[1] == u->m_bw && p[2] == u->m_db;
    }
    static void keep(MidEQ* u, const float (&p)[3])
    {
        u->m_freq = p[0];
        u->m_bw = p[1];
        u->m_db = p[2];
    }
    static void coefs(const MidEQ* u, const float (&p)[3], bool, Coefs& c)
    {
        const double amp = std::pow(10.f, p[2] * 0.05f) - 1.f;
        const double w = p[0] * u->mRate->mRadiansPerSample;
        const double k = 1.0 / std::tan(w * p[1] * 0.5);
        const double e = 2.0 * std::cos(w);
        const double g = 1.0 / (1.0 + k);
        c[0] = g * amp;
        c[1] = g * (k * e);
        c[2] = g * (1.0 - k);
    }
    static double tick(double x, const Coefs& c, double& y1, double& y2)
    {
        const double y0 = x + c[1] * y1 + c[2] * y2;
        const double r = x + c[0] * (y0 - y2);
        y2 = y1;
        y1 = y0;
        return r;
    }
    static Poles poles(const Coefs& c) { return {1.0, c[1], c[2]}; }
    static double output(double x, const Coefs& c, double y0, double, double y2) { return x + c[0] * (y0 - y2); }
};

template <class K>
inline void readParams(const Unit* u, float (&p)[K::kParams])
{
    for (int k = 0; k < K::kParams; ++k)
        p[k] = in0(u, 1 + k);
}

// Block form: filter loops, coefficients ramped per group on a change.
template <class K>
void resonantNext(typename K::Record* unit, int)
{
    const float* x = in(unit, 0);
    float* o = out(unit, 0);
    float p[K::kParams];
    readParams<K>(unit, p);
    Coefs c;
    K::load(unit, c);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    const auto sample = [&](int i, const Coefs& k) { o[i] = static_cast<float>(K::tick(x[i], k, y1, y2)); };
    if (K::same(unit, p)) {
        // Coefficients that hold: the recursion unrolled.
        const Poles poles = K::poles(c);
        const int n = unit->mRate->mFilterLoops * 3 + unit->mRate->mFilterRemain;
        twoPoleRun(x, n, poles.g, poles.b1, poles.b2, y1, y2, [&](int i, float xi, double w0, double w1, double w2) {
            o[i] = static_cast<float>(K::output(xi, c, w0, w1, w2));
        });
    } else {
        Coefs next, slope;
        K::coefs(unit, p, false, next);
        filterSlopes(unit->mRate, c, next, slope);
        filterLoops(unit->mRate, c, slope, sample);
        K::keep(unit, p);
        K::store(unit, next);
    }
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

// One-sample form: a change takes effect on this very sample.
template <class K>
void resonantNext1(typename K::Record* unit, int)
{
    float p[K::kParams];
    readParams<K>(unit, p);
    if (!K::same(unit, p)) {
        Coefs next;
        K::coefs(unit, p, true, next);
        K::keep(unit, p);
        K::store(unit, next);
    }
    Coefs c;
    K::load(unit, c);
    double y1 = unit->m_y1, y2 = unit->m_y2;
    out(unit, 0)[0] = static_cast<float>(K::tick(in0(unit, 0), c, y1, y2));
    unit->m_y1 = zapgremlins(y1);
    unit->m_y2 = zapgremlins(y2);
}

template <class K>
void resonantCtor(typename K::Record* unit, UnitCalcFunc inNext, void (*inNext1)(typename K::Record*, int),
                  UnitCalcFunc inNext1Calc)
{
    if (!checkWiring(unit, 1 + K::kParams))
        return;
    unit->mCalcFunc = unit->mBufLength == 1 ? inNext1Calc : inNext;
    K::clear(unit);
    unit->m_y1 = unit->m_y2 = 0.0;
    inNext1(unit, 1);
}

void RLPF_next(RLPF* unit, int n) { resonantNext<RLPFKind>(unit, n); }
void RLPF_next_1(RLPF* unit, int n) { resonantNext1<RLPFKind>(unit, n); }
void RHPF_next(RHPF* unit, int n) { resonantNext<RHPFKind>(unit, n); }
void RHPF_next_1(RHPF* unit, int n) { resonantNext1<RHPFKind>(unit, n); }
void LPF_next(LPF* unit, int n) { resonantNext<LPFKind>(unit, n); }
void LPF_next_1(LPF* unit, int n) { resonantNext1<LPFKind>(unit, n); }
void HPF_next(HPF* unit, int n) { resonantNext<HPFKind>(unit, n); }
void HPF_next_1(HPF* unit, int n) { resonantNext1<HPFKind>(unit, n); }
void BPF_next(BPF* unit, int n) { resonantNext<BPFKind>(unit, n); }
void BPF_next_1(BPF* unit, int n) { resonantNext1<BPFKind>(unit, n); }
void BRF_next(BRF* unit, int n) { resonantNext<BRFKind>(unit, n); }
void BRF_next_1(BRF* unit, int n) { resonantNext1<BRFKind>(unit, n); }
void MidEQ_next(MidEQ* unit, int n) { resonantNext<MidEQKind>(unit, n); }

void RLPF_Ctor(RLPF* unit)
{
    resonantCtor<RLPFKind>(unit, calcOf<RLPF_next>, RLPF_next_1, calcOf<RLPF_next_1>);
}
void RHPF_Ctor(RHPF* unit)
{
    resonantCtor<RHPFKind>(unit, calcOf<RHPF_next>, RHPF_next_1, calcOf<RHPF_next_1>);
}
void LPF_Ctor(LPF* unit) { resonantCtor<LPFKind>(unit, calcOf<LPF_next>, LPF_next_1, calcOf<LPF_next_1>); }
void HPF_Ctor(HPF* unit) { resonantCtor<HPFKind>(unit, calcOf<HPF_next>, HPF_next_1, calcOf<HPF_next_1>); }
void BPF_Ctor(BPF* unit) { resonantCtor<BPFKind>(unit, calcOf<BPF_next>, BPF_next_1, calcOf<BPF_next_1>); }
void BRF_Ctor(BRF* unit) { resonantCtor<BRFKind>(unit, calcOf<BRF_next>, BRF_next_1, calcOf<BRF_next_1>); }

// MidEQ has no one-sample form: its constructor runs the block form with the
// filter loops suspended, so the first sample passes with zero coefficients.
void MidEQ_Ctor(MidEQ* unit)
{
    if (!checkWiring(unit, 4))
        return;
    unit->mCalcFunc = calcOf<MidEQ_next>;
    unit->m_a0 = unit->m_b1 = unit->m_b2 = unit->m_y1 = unit->m_y2 = 0.0;
    unit->m_freq = unit->m_bw = unit->m_db = uninitializedControl;
    runOneSampleSuspended(unit, unit->mCalcFunc);
}

const UnitRow kRows[] = {
    kind<LPF, LPF_Ctor>("LPF"),    kind<HPF, HPF_Ctor>("HPF"),    kind<BPF, BPF_Ctor>("BPF"),
    kind<BRF, BRF_Ctor>("BRF"),    kind<RLPF, RLPF_Ctor>("RLPF"), kind<RHPF, RHPF_Ctor>("RHPF"),
    kind<MidEQ, MidEQ_Ctor>("MidEQ"),
};

} // namespace
} // namespace filter_resonant_file

std::span<const UnitRow> resonantKinds() { return filter_resonant_file::kRows; }

} // namespace filter_ugens
