// Random-value units: one-shot and triggered draws, chance gates, control of
// the synth's generator, and the hashing / mantissa units.

#include "synth/units/noise/NoiseFamily.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace noise_ugens {

namespace noise_random_file {
namespace {

// Draws random values for synth units once at construction or again on a trigger, gates triggers
// by chance, reseeds or switches the synth's generator, and derives values from a float's bits.
// Each constructor gives up if checkWiring refuses the unit; otherwise it installs a calc function
// and leaves a first output sample. The triggered units fire on a rise from at most 0 to above 0,
// so they carry the last trigger value in m_trig from call to call. Reseeding and switching act
// through the parent's mRGen, which is shared state beyond the unit itself.
struct OneShot : public Unit {};
struct TRandom : public Unit {
    float m_trig;
    // Last value drawn; it is output unchanged until the next rise.
    float m_value;
};
struct CoinGate : public Unit {
    float m_trig;
};
struct RandSeed : public Unit {
    float m_trig;
};
struct RandID : public Unit {
    // Last input acted on, compared untruncated, so the generator is looked up only when the input
    // changes.
    float m_id;
};

// lo + irand(hi - lo + 1) on truncated bounds, counted in 64 bits so extreme
// bounds cannot overflow; the same draw and result as irand otherwise.
inline float intRand(RGen& rg, float lo, float hi)
{
    // With lo 1 and hi 6 the count is 6, and a draw of 0.5 gives 1 + floor(3.0) = 4. When hi is
    // one below lo the count is 0 and the result is lo.
    const int64_t l = qx_float_to_int32(lo);
    const int64_t h = qx_float_to_int32(hi);
    const double count = static_cast<double>(h - l + 1);
    return static_cast<float>(static_cast<double>(l) + std::floor(count * rg.drand()));
}

// Bounds may come in either order: the sign of hi - lo carries through. From 2 to 6, a draw of
// 0.25 gives 3.
inline float linearRand(RGen& rg, float lo, float hi) { return lo + (hi - lo) * rg.frand(); }
// Spreads the draw evenly over ratios: from 1 to 100, a draw of 0.5 gives 10. It needs a nonzero
// lo and bounds of the same sign, since it divides by lo and raises the quotient to a fractional
// power.
inline float expRand(RGen& rg, float lo, float hi) { return lo * std::pow(hi / lo, rg.frand()); }

// ---------------------------------------------------------------- one-shot values

// The value stays as the constructor wrote it; the unit still has a calc
// function to call.
void OneShot_next(Unit*, int) {}

// A value drawn once by inDraw(rg, lo, hi) from the first two inputs.
template <int kInputs, class Draw>
void oneShot(Unit* u, Draw inDraw)
{
    u->mCalcFunc = &OneShot_next;
    if (!checkWiring(u, kInputs))
        return;
    SynthRandom rg(u);
    // Only sample 0 is written, and OneShot_next never touches it again, so later changes of the
    // inputs have no effect.
    out(u, 0)[0] = inDraw(*rg, in0(u, 0), in0(u, 1));
}

template <float (*Draw)(RGen&, float, float)>
void oneShotBetween(Unit* u)
{
    oneShot<2>(u, Draw);
}

void Rand_Ctor(Unit* u) { oneShotBetween<&linearRand>(u); }

void IRand_Ctor(Unit* u) { oneShotBetween<&intRand>(u); }

void ExpRand_Ctor(Unit* u) { oneShotBetween<&expRand>(u); }

void LinRand_Ctor(Unit* u)
{
    oneShot<3>(u, [u](RGen& rg, float lo, float hi) {
        const float a = rg.frand();
        const float b = rg.frand();
        // The smaller of two draws leans towards lo, the larger towards hi. From 0 to 10 with
        // draws 0.7 and 0.2, a third input of 0 gives 2 and an input of 1 gives 7. Both draws are
        // made either way, so the choice doesn't alter how far the generator advances.
        const float pick = qx_float_to_int32(in0(u, 2)) <= 0 ? (a < b ? a : b) : (a < b ? b : a);
        return lo + (hi - lo) * pick;
    });
}

void NRand_Ctor(Unit* u)
{
    oneShot<3>(u, [u](RGen& rg, float lo, float hi) {
        const int n = qx_float_to_int32(in0(u, 2));
        // No draws at all: the mean of nothing is taken as 0, giving lo.
        if (n <= 0)
            return lo;
        // The mean of n draws gathers around the midpoint as n grows, while n = 1 is a plain even
        // draw. Draws of 0.2 and 0.6 average 0.4, which from 0 to 10 gives 4. The loop runs n
        // times inside the constructor, so a large n costs time there.
        float sum = 0.f;
        for (int i = 0; i < n; ++i)
            sum += rg.frand();
        return lo + (sum / static_cast<float>(n)) * (hi - lo);
    });
}

// ---------------------------------------------------------------- triggered values

// Walks a block of the trigger at input inTrig: perSample(i, t, rose) gives
// each sample's output from the trigger's value and whether it rose from at
// most 0; the last value stays for the next block's first rise.
template <class Record, class PerSample>
inline void triggerRun(Unit* u, Record* unit, int inTrig, int n, PerSample perSample)
{
    float* o = out(u, 0);
    const float* trig = in(u, inTrig);
    const int ts = stride(u, inTrig);
    // For a trigger of 0, 0.5, 0.8, 0, 1 after a previous 0, rose is true at the second and fifth
    // samples only; 0.8 follows a positive value and doesn't count. perSample is called once per
    // sample in order, which lets callers keep running state in what they capture.
    float prev = unit->m_trig;
    for (int i = 0; i < n; ++i) {
        const float t = trig[i * ts];
        o[i] = perSample(i, t, t > 0.f && prev <= 0.f);
        prev = t;
    }
    unit->m_trig = prev;
}


using ValueRule = float (*)(RGen&, float, float);

template <ValueRule Rule>
void trandNextK(Unit* u, int)
{
    auto* unit = static_cast<TRandom*>(u);
    const float trig = in0(u, 2);
    // The comparison needs the previous call's trigger, so m_trig is overwritten only at the end.
    if (trig > 0.f && unit->m_trig <= 0.f) {
        SynthRandom rg(u);
        unit->m_value = Rule(*rg, in0(u, 0), in0(u, 1));
    }
    out(u, 0)[0] = unit->m_value;
    unit->m_trig = trig;
}

// Per-sample trigger; bounds from the block (PerSampleBounds false) or from
// the firing sample.
template <ValueRule Rule, bool PerSampleBounds>
void trandNextA(Unit* u, int n)
{
    auto* unit = static_cast<TRandom*>(u);
    const float* lo = in(u, 0);
    const float* hi = in(u, 1);
    // A stride of 0 pins the index to 0, so every rise in the block uses the bounds' first sample.
    const int ls = PerSampleBounds ? stride(u, 0) : 0;
    const int hs = PerSampleBounds ? stride(u, 1) : 0;
    SynthRandom rg(u);
    float value = unit->m_value;
    // The lambda changes value only on a rise and returns it every time, which holds the output
    // between triggers; the store after the loop carries it into the next block.
    triggerRun(u, unit, 2, n, [&](int i, float, bool rose) {
        if (rose)
            value = Rule(*rg, lo[i * ls], hi[i * hs]);
        return value;
    });
    unit->m_value = value;
}

void TRand_next_k(Unit* u, int n) { trandNextK<&linearRand>(u, n); }
void TRand_next_a(Unit* u, int n) { trandNextA<&linearRand, false>(u, n); }
void TRand_next_aa(Unit* u, int n) { trandNextA<&linearRand, true>(u, n); }
void TExpRand_next_k(Unit* u, int n) { trandNextK<&expRand>(u, n); }
void TExpRand_next_a(Unit* u, int n) { trandNextA<&expRand, false>(u, n); }
void TExpRand_next_aa(Unit* u, int n) { trandNextA<&expRand, true>(u, n); }
void TIRand_next_k(Unit* u, int n) { trandNextK<&intRand>(u, n); }
void TIRand_next_a(Unit* u, int n) { trandNextA<&intRand, false>(u, n); }
void TIRand_next_aa(Unit* u, int n) { trandNextA<&intRand, true>(u, n); }

template <ValueRule Rule>
void trandCtor(Unit* u, UnitCalcFunc aa, UnitCalcFunc a, UnitCalcFunc k)
{
    if (!checkWiring(u, 3))
        return;
    auto* unit = static_cast<TRandom*>(u);
    // Input 0's rate alone decides between the two audio forms; input 1's isn't consulted.
    if (u->mCalcRate == calc_FullRate)
        u->mCalcFunc = isAudio(u, 0) ? aa : a;
    else
        u->mCalcFunc = k;
    SynthRandom rg(u);
    // A value is drawn whatever the trigger is, so the output is within the rule's reach before
    // any trigger arrives.
    unit->m_value = Rule(*rg, in0(u, 0), in0(u, 1));
    out(u, 0)[0] = unit->m_value;
    // A trigger already high here counts as seen, so the first call doesn't draw again until it
    // has fallen and risen.
    unit->m_trig = in0(u, 2);
}

void TRand_Ctor(Unit* u) { trandCtor<&linearRand>(u, &TRand_next_aa, &TRand_next_a, &TRand_next_k); }
void TExpRand_Ctor(Unit* u) { trandCtor<&expRand>(u, &TExpRand_next_aa, &TExpRand_next_a, &TExpRand_next_k); }
void TIRand_Ctor(Unit* u) { trandCtor<&intRand>(u, &TIRand_next_aa, &TIRand_next_a, &TIRand_next_k); }

// ---------------------------------------------------------------- CoinGate

void CoinGate_next_k(Unit* u, int)
{
    auto* unit = static_cast<CoinGate*>(u);
    const float trig = in0(u, 1);
    float level = 0.f;
    if (trig > 0.f && unit->m_trig <= 0.f) {
        SynthRandom rg(u);
        // The coin is tossed only on a rise, so an idle gate uses up no random numbers. With
        // probability 0.5 and a trigger of 0.7, a draw of 0.3 outputs 0.7 and a draw of 0.6
        // outputs 0.
        if (in0(u, 0) > rg->frand())
            level = trig;
    }
    out(u, 0)[0] = level;
    unit->m_trig = trig;
}

void CoinGate_next(Unit* u, int n)
{
    auto* unit = static_cast<CoinGate*>(u);
    const float prob = in0(u, 0);
    SynthRandom rg(u);
    // The && stops before frand() when there is no rise, giving one draw per trigger. A trigger
    // that passes shows its own value for that single sample, then the output returns to 0.
    triggerRun(u, unit, 1, n, [&](int, float t, bool rose) { return rose && prob > rg->frand() ? t : 0.f; });
}

void CoinGate_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<CoinGate*>(u);
    u->mCalcFunc = u->mCalcRate == calc_FullRate ? &CoinGate_next : &CoinGate_next_k;
    // A trigger that is high at construction is neither tossed for nor passed; it must fall to 0
    // or below first.
    unit->m_trig = in0(u, 1);
    ft->fClearUnitOutputs(u, 1);
}

// ---------------------------------------------------------------- RandSeed

// The seed input as it stands for a call of n samples.
inline float readSeed(Unit* u, int n)
{
    const Wire* wire = u->mInput[1];
    // A demand-rate source has to be run before its value can be read, so each call here pulls a
    // fresh one. A demand wire with no source unit falls through to the plain read.
    if (wire->mCalcRate == calc_DemandRate && wire->mFromUnit) {
        Unit* from = wire->mFromUnit;
        (from->mCalcFunc)(from, n);
        return in0(u, 1);
    }
    // An audio-rate seed is taken from the last sample of the call, wherever in the block the
    // trigger rose; the constructor passes 1 and so gets sample 0.
    if (wire->mCalcRate == calc_FullRate)
        return in(u, 1)[n - 1];
    return in0(u, 1);
}

// Restarts the generator in place, so whatever else points at the same one, such as a synth given
// the same index through selectGenerator, follows the new sequence too. The seed is converted to
// an integer first.
inline void reseed(Unit* u, float inSeed) { u->mParent->mRGen->init(qx_float_to_int32(inSeed)); }

void RandSeed_next_k(Unit* u, int n)
{
    auto* unit = static_cast<RandSeed*>(u);
    const float trig = in0(u, 0);
    if (trig > 0.f && unit->m_trig <= 0.f)
        reseed(u, readSeed(u, n));
    out(u, 0)[0] = 0.f;
    unit->m_trig = trig;
}

void RandSeed_next(Unit* u, int n)
{
    auto* unit = static_cast<RandSeed*>(u);
    triggerRun(u, unit, 0, n, [&](int, float, bool rose) {
        if (rose)
            reseed(u, readSeed(u, n));
        return 0.f;
    });
}

void RandSeed_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    auto* unit = static_cast<RandSeed*>(u);
    u->mCalcFunc = u->mCalcRate == calc_FullRate ? &RandSeed_next : &RandSeed_next_k;
    const float trig = in0(u, 0);
    // Seeds at once if the trigger starts high; storing it in m_trig below keeps the first call
    // from seeding a second time.
    if (trig > 0.f)
        reseed(u, readSeed(u, 1));
    out(u, 0)[0] = 0.f;
    unit->m_trig = trig;
}

// ---------------------------------------------------------------- RandID

// Points the synth at generator k when the world has it; k is the input
// truncated to 64 bits, of which the low 32 are compared.
inline void selectGenerator(Unit* u, float inIndex)
{
    const double d = inIndex;
    // Written as a negated range test so that NaN is turned away as well; converting NaN or a
    // value outside 64 bits to an integer is undefined.
    if (!(d > -9.2e18 && d < 9.2e18))
        return;
    // 2.7 selects generator 2, while -1 becomes 4294967295 and fails the count test below, leaving
    // the current generator in place.
    const uint32 k = static_cast<uint32>(static_cast<int64_t>(d));
    World* world = u->mWorld;
    if (k < world->mNumRGens)
        u->mParent->mRGen = world->mRGen + k;
}

void RandID_next(Unit* u, int)
{
    auto* unit = static_cast<RandID*>(u);
    const float id = in0(u, 0);
    if (id != unit->m_id) {
        // Stored even when selectGenerator finds no such generator, so a bad index isn't tried
        // again on each call.
        unit->m_id = id;
        selectGenerator(u, id);
    }
    out(u, 0)[0] = 0.f;
}

void RandID_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    auto* unit = static_cast<RandID*>(u);
    u->mCalcFunc = &RandID_next;
    // -1 stands for no choice: an input of -1 here skips the lookup and keeps the generator the
    // synth already has.
    unit->m_id = -1.f;
    const float id = in0(u, 0);
    if (id != -1.f) {
        unit->m_id = id;
        selectGenerator(u, id);
    }
    out(u, 0)[0] = 0.f;
}

// ---------------------------------------------------------------- Hasher, MantissaMask

inline float hashValue(float x)
{
    const uint32 h = RGen::seedHash(std::bit_cast<int32>(x));
    // The top 23 bits of the hash become the mantissa of a float in [2, 4), and subtracting 3
    // moves it to [-1, 1). A hash of 0 gives -1; all bits set gives just under 1.
    return std::bit_cast<float>(0x40000000u | (h >> 9)) - 3.f;
}

void Hasher_next(Unit* u, int n)
{
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = stride(u, 0);
    for (int i = 0; i < n; ++i)
        o[i] = hashValue(x[i * xs]);
}

void Hasher_Ctor(Unit* u)
{
    if (!checkWiring(u, 1))
        return;
    u->mCalcFunc = &Hasher_next;
    Hasher_next(u, 1);
}

void MantissaMask_next(Unit* u, int n)
{
    float* o = out(u, 0);
    const float* x = in(u, 0);
    const int xs = stride(u, 0);
    const uint32 bits = static_cast<uint32>(qx_float_to_int32(in0(u, 1)));
    // Clears the low 23 - bits mantissa bits and leaves the sign and exponent alone. With bits = 3
    // the shift is 20 and the mask 0xFFF00000, so 1.9 becomes 1.875; with bits = 23 nothing is
    // cleared.
    const uint32 mask = 0xFFFFFFFFu << ((23u - bits) & 31u);
    for (int i = 0; i < n; ++i)
        o[i] = std::bit_cast<float>(std::bit_cast<uint32>(x[i * xs]) & mask);
}

void MantissaMask_Ctor(Unit* u)
{
    if (!checkWiring(u, 2))
        return;
    u->mCalcFunc = &MantissaMask_next;
    MantissaMask_next(u, 1);
}

// Goes through ft, so the interface table must be stored there before either define function below
// runs.
void define(const char* inName, size_t inSize, UnitCtorFunc inCtor)
{
    ft->fDefineUnit(inName, inSize, inCtor, nullptr, 0);
}

} // namespace
} // namespace noise_random_file

void defineHashUnits()
{
    // Neither unit keeps anything between calls, so the record that adds no fields to Unit is
    // enough.
    noise_random_file::define("Hasher", sizeof(noise_random_file::OneShot), &noise_random_file::Hasher_Ctor);
    noise_random_file::define("MantissaMask", sizeof(noise_random_file::OneShot), &noise_random_file::MantissaMask_Ctor);
}

// Each size must be that of the record the constructor and calc functions cast to; with a smaller
// one, m_trig, m_value or m_id would lie outside the unit's memory.
void defineRandomUnits()
{
    noise_random_file::define("Rand", sizeof(noise_random_file::OneShot), &noise_random_file::Rand_Ctor);
    noise_random_file::define("IRand", sizeof(noise_random_file::OneShot), &noise_random_file::IRand_Ctor);
    noise_random_file::define("TRand", sizeof(noise_random_file::TRandom), &noise_random_file::TRand_Ctor);
    noise_random_file::define("TExpRand", sizeof(noise_random_file::TRandom), &noise_random_file::TExpRand_Ctor);
    noise_random_file::define("TIRand", sizeof(noise_random_file::TRandom), &noise_random_file::TIRand_Ctor);
    noise_random_file::define("NRand", sizeof(noise_random_file::OneShot), &noise_random_file::NRand_Ctor);
    noise_random_file::define("LinRand", sizeof(noise_random_file::OneShot), &noise_random_file::LinRand_Ctor);
    noise_random_file::define("ExpRand", sizeof(noise_random_file::OneShot), &noise_random_file::ExpRand_Ctor);
    noise_random_file::define("CoinGate", sizeof(noise_random_file::CoinGate), &noise_random_file::CoinGate_Ctor);
    noise_random_file::define("RandSeed", sizeof(noise_random_file::RandSeed), &noise_random_file::RandSeed_Ctor);
    noise_random_file::define("RandID", sizeof(noise_random_file::RandID), &noise_random_file::RandID_Ctor);
}

} // namespace noise_ugens
