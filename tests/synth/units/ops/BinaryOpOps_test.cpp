// The operator unit's vector kernels against one reference model: a plain
// per-sample statement of each operator's rule, the four-lane ramp, the fast
// paths of unchanged control values and the kept values. Every kernel runs
// through the real constructor at blocks of 16, 48 and 64 over random and
// edge-case inputs, and must match the model bit for bit.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/units/ops/BinaryOpOps.h"

#include "UnitHarness.h"
#include "SynthFloats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace binary_op_ops_test {

using namespace unit_harness;

namespace {

using synth_floats::kNaN;
using synth_floats::kInf;

// The first letter is input 0 and the second input 1: a is an audio block, k one control value per
// block, i a scalar. The values also index kPairNames and the pair array of a BinaryOpKernelRow,
// so reordering them would silently test the wrong kernels.
enum Pair { AA, AK, KA, AI, IA };
const char* kPairNames[] = {"aa", "ak", "ka", "ai", "ia"};

// ------------------------------------------------------------ reference model

float strictPow(float a, float b) { return a > 0.f ? ::powf(a, b) : -::powf(-a, b); }
// Differs from strictPow only for a zero base: 0 to the power 0 is 1 here, while strictPow takes
// the negated branch and gives -1. A NaN base fails both comparisons and takes the negated branch
// in either function.
float inclusivePow(float a, float b) { return a >= 0.f ? ::powf(a, b) : -::powf(-a, b); }
float clip2(float a, float b)
{
    // Subtracting from 0 makes the lower bound +0 for b = 0, where a plain negation would give -0.
    // The order of the comparisons also settles NaN: a NaN in a passes the first choice, fails m >
    // n and comes out as -b.
    const float n = 0.f - b;
    const float m = a > b ? b : a;
    return m > n ? m : n;
}

// One operator's rule together with the facts about its kernels that change what model() expects.
// f takes one sample of each input and knows nothing of ramps or held values.
struct Model {
    int index;
    const char* name;
    float (*f)(float, float);
    // When false, the test skips the ak and ka pairs, because the constructor gives those the
    // plain loop.
    bool rampPairs;      // has ak and ka kernels
    // store64 applies to blocks of 64; store16 to the other lengths tested, 16 and 48.
    bool store16, store64; // scalar kernels keep their scalar
};

// Named intermediates spell out the order in which results are rounded, which matters because the
// comparison is by bits. Operand order matters too: min and max return a whenever the comparison
// is false, so a NaN in either input, or two zeros of different sign, yields a.
const Model kModels[] = {
    {opAdd, "add", [](float a, float b) { return a + b; }, true, true, false},
    {opSub, "sub", [](float a, float b) { return a - b; }, true, true, false},
    {opMul, "mul", [](float a, float b) { return a * b; }, true, true, false},
    {opFDiv, "div", [](float a, float b) { return a / b; }, true, true, true},
    {opEQ, "eq", [](float a, float b) { return a == b ? 1.f : 0.f; }, true, true, true},
    {opNE, "neq", [](float a, float b) { return a != b ? 1.f : 0.f; }, true, true, true},
    {opGE, "ge", [](float a, float b) { return a >= b ? 1.f : 0.f; }, true, true, true},
    {opLT, "lt", [](float a, float b) { return a < b ? 1.f : 0.f; }, true, false, false},
    {opGT, "gt", [](float a, float b) { return a > b ? 1.f : 0.f; }, true, false, false},
    {opLE, "le", [](float a, float b) { return a <= b ? 1.f : 0.f; }, true, false, false},
    {opMin, "min", [](float a, float b) { return b < a ? b : a; }, true, false, false},
    {opMax, "max", [](float a, float b) { return a < b ? b : a; }, true, false, false},
    {opPow, "pow", strictPow, true, true, true},
    {opRing1, "ring1", [](float a, float b) { const float p = a * b; return a + p; }, false, true, true},
    {opRing2, "ring2", [](float a, float b) { const float s = a + a * b; return s + b; }, false, true, true},
    {opRing3, "ring3", [](float a, float b) { const float q = a * a; return q * b; }, false, true, true},
    {opRing4, "ring4", [](float a, float b) { const float t = (a * a) * b; const float u = (a * b) * b; return t - u; }, false, true, true},
    {opDifSqr, "difsqr", [](float a, float b) { const float p = a * a; const float q = b * b; return p - q; }, true, true, true},
    {opSumSqr, "sumsqr", [](float a, float b) { const float p = a * a; const float q = b * b; return p + q; }, true, true, true},
    {opSqrSum, "sqrsum", [](float a, float b) { const float s = a + b; return s * s; }, true, true, true},
    {opSqrDif, "sqrdif", [](float a, float b) { const float d = a - b; return d * d; }, true, true, true},
    {opClip2, "clip2", clip2, true, true, true},
};

// The value of the unchanged path at one sample, where an operator replaces
// its formula for a kept value P; `other` is the audio input's sample.
float unchangedAk(int index, float a, float P, float (*f)(float, float))
{
    // These shortcuts are not the same as the formula. Adding a held 0 returns a itself, so -0
    // stays -0, where -0 + 0 would be +0. A held divisor of 0 gives 0, not infinity. P is never
    // NaN here, since a NaN never compares equal to the next value. -0 takes the zero shortcuts as
    // well.
    switch (index) {
        case opAdd:
        case opSub:
            return P == 0.f ? a : f(a, P);
        case opMul:
            return P == 0.f ? 0.f : (P == 1.f ? a : f(a, P));
        case opFDiv:
            // Multiplying by the rounded reciprocal can miss the true quotient by one float step,
            // so dividing here would break the bit comparison.
            return P == 0.f ? 0.f : (P == 1.f ? a : a * (1.f / P));
        default:
            return f(a, P);
    }
}
float unchangedKa(int index, float P, float b, float (*f)(float, float))
{
    // The shortcuts are not symmetrical with the ak side. A held 0 minus b still has to negate b,
    // so subtraction uses its formula, and division has no reciprocal form because the divisor
    // changes with each sample.
    switch (index) {
        case opAdd:
            return P == 0.f ? b : f(P, b);
        case opMul:
            return P == 0.f ? 0.f : (P == 1.f ? b : f(P, b));
        case opFDiv:
            return P == 0.f ? 0.f : f(P, b);
        case opPow:
            // A held base of 0 with exponent 0 gives 1, while the ramped path goes through
            // strictPow and gives -1 for the same sample values. The two paths of this one
            // operator disagree on purpose in the model.
            return inclusivePow(P, b);
        default:
            return f(P, b);
    }
}

// The four-lane ramp from P by the slope s: offsets by repeated addition,
// each lane stepping by four slopes.
std::vector<float> laneRamp(float P, float s, int n)
{
    // With P = 0 and s = 1/64 the lanes start at 0, 1/64, 2/64 and 3/64 and step by 4/64, so
    // sample 5 is lane 1 after one step, 5/64. Computing P + k * s instead would round differently
    // whenever s is not exact. The length must be a multiple of four, or the last samples would
    // stay 0.
    const float t1 = 0.f + s, t2 = t1 + s, t3 = t2 + s, step = t3 + s;
    float lanes[4] = {P + 0.f, P + t1, P + t2, P + t3};
    std::vector<float> r(static_cast<size_t>(n));
    for (int g = 0; g < n / 4; ++g)
        for (int j = 0; j < 4; ++j) {
            r[size_t(4 * g + j)] = lanes[j];
            lanes[j] = lanes[j] + step;
        }
    return r;
}

using synth_floats::sameBits;

// ------------------------------------------------------------ inputs

// Audio blocks of random values with the edge cases sprinkled in.
std::vector<float> audioRun(uint32_t seed, int length, int blocks)
{
    // Covers signed zeros, NaN, infinities, denormals (1e-40) and values near overflow (3e38),
    // which are the inputs where reordered operands or a shortcut show up in the bits.
    static const float edges[] = {0.f, -0.f, 1.f, -1.f, kNaN, kInf, -kInf, 1e-40f, -1e-40f, 3e38f, 0.5f, 2.f};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-4.f, 4.f);
    std::vector<float> v(size_t(length) * size_t(blocks));
    // About one sample in five is an edge case. The seed alone decides the sequence within a
    // build, so calling again with the same arguments yields the same data for a second kernel.
    for (float& x : v) x = (gen() % 5 == 0) ? edges[gen() % std::size(edges)] : dist(gen);
    return v;
}

// Per-block control values: unchanged, ramps, zeros and ones held (fast
// paths), signed zeros, NaN and back.
const std::vector<float> kControl = {0.25f, 0.25f, 2.f, 2.f, 0.f, 0.f, -0.f, 1.f, 1.f, kNaN, 3.f, 3.f, -1.5f, kInf, 1.f, 1.f};

// The expected samples of all blocks in one run, and the kept values as they stand after the last
// block.
struct Expect {
    std::vector<float> out;
    float prevA, prevB;
};

// What the kernel must write, block after block, by the model.
Expect model(const Model& m, Pair pair, int length, const std::vector<float>& a, const std::vector<float>& b,
             int blocks)
{
    Expect e;
    const bool is64 = length == 64;
    const bool store = is64 ? m.store64 : m.store16;
    // The constructor keeps the first samples of both inputs.
    float prevA = a[0], prevB = b[0];
    // The reciprocal is taken in double and rounded to float once. It is exact for 16 and 64 but
    // not for 48, so the slope must be formed by this multiplication and not by dividing by the
    // length.
    const float slopeFactor = float(1.0 / length);
    for (int blk = 0; blk < blocks; ++blk) {
        const size_t base = size_t(blk) * size_t(length);
        // Control and scalar vectors hold one value per block and audio vectors one per sample, so
        // the same lambda indexes by block or by sample and the formulas below need not care.
        const auto A = [&](int k) { return pair == KA || pair == IA ? a[size_t(blk)] : a[base + size_t(k)]; };
        const auto B = [&](int k) { return pair == AK || pair == AI ? b[size_t(blk)] : b[base + size_t(k)]; };
        std::vector<float> o(static_cast<size_t>(length));
        switch (pair) {
            case AA:
                for (int k = 0; k < length; ++k) o[size_t(k)] = m.f(A(k), B(k));
                break;
            case IA:
            case AI: {
                for (int k = 0; k < length; ++k) {
                    // A scalar divisor uses the reciprocal for every value, without the shortcuts
                    // for 0 and 1 that a held control value has.
                    if (pair == AI && m.index == opFDiv)
                        o[size_t(k)] = A(k) * (1.f / B(0));
                    else
                        o[size_t(k)] = m.f(A(k), B(k));
                }
                // The conditional picks which variable is assigned, so only the scalar side is
                // written and the audio side keeps the constructor's value.
                if (store) (pair == IA ? prevA : prevB) = pair == IA ? A(0) : B(0);
                break;
            }
            case AK: {
                const float P = prevB, N = B(0);
                // 0 and -0 compare equal, so a step from 0 to -0 counts as unchanged and the kept
                // value stays +0. A NaN never equals anything, so a block that starts from or goes
                // to NaN takes the ramp.
                if (P == N) {
                    for (int k = 0; k < length; ++k) o[size_t(k)] = unchangedAk(m.index, A(k), P, m.f);
                } else {
                    // The ramp starts at P and ends one slope short of N, which is first heard at
                    // the start of the next block. Going from 1 to NaN leaves sample 0 at 1 and
                    // the rest NaN; the next block, from NaN to 3, is all NaN; the one after holds
                    // 3 again.
                    const auto r = laneRamp(P, (N - P) * slopeFactor, length);
                    for (int k = 0; k < length; ++k) o[size_t(k)] = m.f(A(k), r[size_t(k)]);
                    // N is stored directly instead of the ramp's end, so rounding does not carry
                    // into the next block and a repeated value takes the unchanged path.
                    prevB = N;
                }
                break;
            }
            case KA: {
                const float P = prevA, N = A(0);
                if (P == N) {
                    for (int k = 0; k < length; ++k) o[size_t(k)] = unchangedKa(m.index, P, B(k), m.f);
                } else {
                    // Same ramp as in the ak case, but on the first operand. The operands must not
                    // be swapped, since subtraction, division and the NaN rules depend on their
                    // order.
                    const auto r = laneRamp(P, (N - P) * slopeFactor, length);
                    for (int k = 0; k < length; ++k) o[size_t(k)] = m.f(r[size_t(k)], B(k));
                    prevA = N;
                }
                break;
            }
        }
        e.out.insert(e.out.end(), o.begin(), o.end());
    }
    e.prevA = prevA;
    e.prevB = prevB;
    return e;
}

// The scalar flag is tested first and uses only the first value, so callers may pass a scalar as
// one copy per block, the form model() indexes.
In inputFor(bool isControl, bool isScalar, const std::vector<float>& values)
{
    if (isScalar) return scalar(values[0]);
    if (isControl) return control(values);
    return audio(values);
}

TEST(BinaryOpKernels, EveryKernelMatchesTheModelBitForBit)
{
    // One block for each entry of kControl, so every transition in that list is played once.
    const int blocks = int(kControl.size());
    uint32_t seed = 1;
    for (const Model& m : kModels) {
        for (Pair pair : {AA, AK, KA, AI, IA}) {
            if (!m.rampPairs && (pair == AK || pair == KA)) continue;
            for (int length : {16, 48, 64}) {
                SCOPED_TRACE(std::string(m.name) + "_" + kPairNames[pair] + " at " + std::to_string(length));
                // Both runs are drawn before one may be replaced, so the seed always advances by
                // two and each combination gets fresh audio.
                std::vector<float> a = audioRun(seed++, length, blocks);
                std::vector<float> b = audioRun(seed++, length, blocks);
                if (pair == KA) a = kControl;
                if (pair == AK) b = kControl;
                if (pair == IA) a = {kControl[2]};
                if (pair == AI) b = {kControl[2]};
                // Scalars are the same in every block.
                if (pair == IA) a.assign(size_t(blocks), a[0]);
                // model() reads element blk of this vector, so the single value has to be repeated
                // for all blocks.
                if (pair == AI) b.assign(size_t(blocks), b[0]);

                UnitRig rig("BinaryOpUGen",
                            {inputFor(pair == KA, pair == IA, a), inputFor(pair == AK, pair == AI, b)},
                            {.blockSize = length, .specialIndex = m.index});
                ASSERT_TRUE(rig.built());
                for (int blk = 0; blk < blocks; ++blk) rig.step();
                const Expect e = model(m, pair, length, a, b, blocks);
                const auto& got = rig.history(0);
                ASSERT_EQ(got.size(), e.out.size());
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(sameBits(got[i], e.out[i]))
                        << "block " << i / size_t(length) << " sample " << i % size_t(length) << ": " << got[i]
                        << " want " << e.out[i];
                const auto* u = static_cast<const BinaryOpUGen*>(rig.unit());
                EXPECT_TRUE(sameBits(u->mPrevA, e.prevA)) << u->mPrevA << " want " << e.prevA;
                EXPECT_TRUE(sameBits(u->mPrevB, e.prevB)) << u->mPrevB << " want " << e.prevB;
            }
        }
    }
}

// The wider forms chosen by processor feature (eight lanes with AVX2,
// sixteen with AVX-512) against their four-lane twins, on the same inputs:
// same bits, same kept values.
struct WideSet {
    // The tables are reached through functions because whether they exist depends on the
    // processor: forms returns null where the feature is absent. Only forms is tested for null, so
    // forms64 has to be available whenever forms is.
    const char* name;
    const BinaryOpKernelRow* (*forms)();
    const BinaryOpKernelRow* (*forms64)();
};
const WideSet kWideSets[] = {
    {"avx2", &BinaryOpAvx2Kernels, &BinaryOpAvx2Kernels64},
    {"avx512", &BinaryOpAvx512Kernels, &BinaryOpAvx512Kernels64},
};
// Each operator listed needs a wide entry for all five pairs. The first test below asserts this;
// the placement test calls the entries directly.
const int kWideOps[] = {opAdd, opSub, opMul, opMax, opMin, opLT, opGT, opLE, opGE, opEQ, opNE, opClip2};

TEST(BinaryOpKernels, WiderFormsGiveTheFourLaneBits)
{
    const int blocks = int(kControl.size());
    for (const WideSet& set : kWideSets) {
        if (!set.forms()) {
            std::printf("no %s on this processor: its forms are not checked\n", set.name);
            continue;
        }
        uint32_t seed = 100;
        for (int op : kWideOps) {
            for (Pair pair : {AA, AK, KA, AI, IA}) {
                for (int length : {48, 64}) {
                    SCOPED_TRACE(std::string(set.name) + " " + std::to_string(op) + "_" + kPairNames[pair] + " at " +
                                 std::to_string(length));
                    // Blocks of 64 have their own tables; 48 goes through the general ones. The
                    // narrow and wide rows must come from the same kind, or the comparison would
                    // mix two sets of storing rules.
                    const BinaryOpKernelRow* narrow = length == 64 ? BinaryOpSimd64Kernels() : BinaryOpSimdKernels();
                    const BinaryOpKernelRow* wide = length == 64 ? set.forms64() : set.forms();
                    ASSERT_NE(wide[op].pair[pair], nullptr);
                    std::vector<float> a = audioRun(seed++, length, blocks);
                    std::vector<float> b = audioRun(seed++, length, blocks);
                    if (pair == KA) a = kControl;
                    if (pair == AK) b = kControl;
                    if (pair == IA) a.assign(size_t(blocks), kControl[2]);
                    if (pair == AI) b.assign(size_t(blocks), kControl[2]);
                    const std::vector<In> inputs = {inputFor(pair == KA, pair == IA, a),
                                                    inputFor(pair == AK, pair == AI, b)};
                    UnitRig four("BinaryOpUGen", inputs, {.blockSize = length, .specialIndex = op});
                    UnitRig eight("BinaryOpUGen", inputs, {.blockSize = length, .specialIndex = op});
                    // Both units went through the same constructor and so begin with equal kept
                    // values; only the calculation function is swapped. The second rig also
                    // carries the sixteen-lane forms when the set is avx512.
                    four.unit()->mCalcFunc = narrow[op].pair[pair];
                    eight.unit()->mCalcFunc = wide[op].pair[pair];
                    for (int blk = 0; blk < blocks; ++blk) {
                        four.step();
                        eight.step();
                    }
                    const auto& want = four.history(0);
                    const auto& got = eight.history(0);
                    ASSERT_EQ(got.size(), want.size());
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_TRUE(sameBits(got[i], want[i])) << "sample " << i << ": " << got[i] << " want " << want[i];
                    const auto* u4 = static_cast<const BinaryOpUGen*>(four.unit());
                    const auto* u8 = static_cast<const BinaryOpUGen*>(eight.unit());
                    EXPECT_TRUE(sameBits(u8->mPrevA, u4->mPrevA));
                    EXPECT_TRUE(sameBits(u8->mPrevB, u4->mPrevB));
                }
            }
        }
    }
}

// The wider forms split a block by where it starts within a cache line, so
// they are run with the unit's blocks placed at every start a 16-byte
// aligned allocation can have, with the output apart and on input 0, and
// must write what the four-lane kernel writes on the same placement.
TEST(BinaryOpKernels, WiderFormsGiveTheFourLaneBitsAtEveryPlacement)
{
    constexpr int kBlocks = 4;
    // Four blocks cover the cases that matter: 0.25 held twice, a ramp from 0.25 to 1, then 1
    // held, which has its own shortcut in multiplication and division.
    const std::vector<float> control = {0.25f, 0.25f, 1.f, 1.f};
    for (const WideSet& set : kWideSets) {
        if (!set.forms())
            continue;
        for (int op : kWideOps) {
            for (Pair pair : {AA, AK, KA, AI, IA}) {
                for (int length : {16, 64}) {
                    for (int offset : {0, 4, 8, 12}) {
                        for (bool inPlace : {false, true}) {
                            // Working in place needs an audio block on input 0, which these two
                            // pairs do not have.
                            if (inPlace && (pair == KA || pair == IA)) continue;
                            SCOPED_TRACE(std::string(set.name) + " " + std::to_string(op) + "_" + kPairNames[pair] +
                                         " at " + std::to_string(length) + ", offset " + std::to_string(offset) +
                                         (inPlace ? ", in place" : ""));
                            const BinaryOpKernelRow* narrow =
                                length == 64 ? BinaryOpSimd64Kernels() : BinaryOpSimdKernels();
                            const BinaryOpKernelRow* wide = length == 64 ? set.forms64() : set.forms();
                            // Since pair is below 5, the added 5 keeps the seeds of a and b apart
                            // for every operator. The offset is not part of the seed, so all
                            // placements see the same data.
                            const std::vector<float> a = audioRun(uint32_t(op * 10 + pair), length, kBlocks);
                            const std::vector<float> b = audioRun(uint32_t(op * 10 + pair + 5), length, kBlocks);
                            std::vector<float> results[2];
                            float kept[2][2];
                            for (int form = 0; form < 2; ++form) {
                                const UnitCalcFunc calc = (form == 0 ? narrow : wide)[op].pair[pair];
                                const std::vector<In> inputs = {inputFor(pair == KA, pair == IA, control),
                                                                inputFor(pair == AK, pair == AI, control)};
                                UnitRig rig("BinaryOpUGen", inputs, {.blockSize = length, .specialIndex = op});
                                Unit* u = rig.unit();
                                // Three blocks of a 64-byte aligned area, shifted by the offset.
                                alignas(64) float area[3 * 64 + 16];
                                float* in0 = area + offset;
                                // The blocks lie 64 floats, or 256 bytes, apart, so all of them
                                // start at the same place within a 64-byte line. With offset 12
                                // the last one ends at float 204 of the 208 available.
                                float* in1 = in0 + 64;
                                const bool audio0 = pair != KA && pair != IA;
                                const bool audio1 = pair != AK && pair != AI;
                                if (audio0) u->mInBuf[0] = in0;
                                if (audio1) u->mInBuf[1] = in1;
                                u->mOutBuf[0] = inPlace ? in0 : in1 + 64;
                                for (int blk = 0; blk < kBlocks; ++blk) {
                                    // The inputs are written again before every call because an
                                    // in-place run has overwritten input 0 with its output.
                                    for (int k = 0; k < length; ++k) {
                                        if (audio0) in0[k] = a[size_t(blk * length + k)];
                                        if (audio1) in1[k] = b[size_t(blk * length + k)];
                                    }
                                    // Written for scalar pairs as well, so here even a scalar
                                    // input changes from block to block, though the rig was built
                                    // with the first value only.
                                    if (!audio0) u->mInBuf[0][0] = control[size_t(blk)];
                                    if (!audio1) u->mInBuf[1][0] = control[size_t(blk)];
                                    calc(u, length);
                                    results[form].insert(results[form].end(), u->mOutBuf[0], u->mOutBuf[0] + length);
                                }
                                // Copied out now because the rig is destroyed at the end of this
                                // pass.
                                kept[form][0] = static_cast<BinaryOpUGen*>(u)->mPrevA;
                                kept[form][1] = static_cast<BinaryOpUGen*>(u)->mPrevB;
                            }
                            for (size_t i = 0; i < results[0].size(); ++i)
                                ASSERT_TRUE(sameBits(results[1][i], results[0][i]))
                                    << "sample " << i << ": " << results[1][i] << " want " << results[0][i];
                            EXPECT_TRUE(sameBits(kept[1][0], kept[0][0]));
                            EXPECT_TRUE(sameBits(kept[1][1], kept[0][1]));
                        }
                    }
                }
            }
        }
    }
}

// Every cell of the constructor's vector table: a kernel where the operator
// has one for the pair, the plain loop where it has none (ring modulation
// with a control input, first argument beyond aa, operators without
// kernels), at a block of 64 and at another multiple of 16.
TEST(BinaryOpKernels, SelectionTableCellsHoldKernels)
{
    const int withKernels[] = {opAdd, opSub, opMul, opFDiv, opEQ, opNE, opLT, opGT, opLE, opGE, opMin, opMax,
                               opPow, opDifSqr, opSumSqr, opSqrSum, opSqrDif, opClip2};
    const int aaOnly[] = {opFirstArg};
    const int noRamps[] = {opRing1, opRing2, opRing3, opRing4};
    const int plainOnly[] = {opIDiv, opMod, opAtan2, opHypot, opThresh, opFold2};
    // Mirrors the constructor's choice. An operator that gains or loses a kernel has to move
    // between the four lists above, and an operator in none of them is not visited at all.
    const auto kernelExpected = [&](int op, Pair pair) {
        if (std::find(std::begin(withKernels), std::end(withKernels), op) != std::end(withKernels)) return true;
        if (std::find(std::begin(noRamps), std::end(noRamps), op) != std::end(noRamps))
            return pair != AK && pair != KA;
        if (std::find(std::begin(aaOnly), std::end(aaOnly), op) != std::end(aaOnly)) return pair == AA;
        return false;
    };
    std::vector<int> ops(std::begin(withKernels), std::end(withKernels));
    ops.insert(ops.end(), std::begin(aaOnly), std::end(aaOnly));
    ops.insert(ops.end(), std::begin(noRamps), std::end(noRamps));
    ops.insert(ops.end(), std::begin(plainOnly), std::end(plainOnly));
    for (int op : ops) {
        for (Pair pair : {AA, AK, KA, AI, IA}) {
            for (int length : {48, 64}) {
                SCOPED_TRACE(std::to_string(op) + "_" + kPairNames[pair] + " at " + std::to_string(length));
                UnitRig rig("BinaryOpUGen",
                            {inputFor(pair == KA, pair == IA, {0.5f}), inputFor(pair == AK, pair == AI, {0.5f})},
                            {.blockSize = length, .specialIndex = op});
                ASSERT_TRUE(rig.built());
                // Asks for the plain loop of this same unit, so the check is on function pointers
                // only. Whether the chosen kernel computes the right operator is left to the
                // bit-for-bit test.
                const UnitCalcFunc plain = ChooseNormalFunc(static_cast<BinaryOpUGen*>(rig.unit()));
                if (kernelExpected(op, pair))
                    EXPECT_NE(rig.unit()->mCalcFunc, plain);
                else
                    EXPECT_EQ(rig.unit()->mCalcFunc, plain);
            }
        }
    }
}

// A unit built with its output on input 0's buffer.
TEST(BinaryOpKernels, OutputMayBeInputZerosBuffer)
{
    for (const Model& m : kModels) {
        for (int length : {48, 64}) {
            SCOPED_TRACE(std::string(m.name) + " at " + std::to_string(length));
            const auto a = audioRun(7, length, 2), b = audioRun(8, length, 2);
            // A kernel must have finished reading a group of input 0 before storing over it. Ring4
            // shows why: it uses a in both of its products, and a store in between would feed a
            // result back in.
            UnitRig shared("BinaryOpUGen", {audio(a), audio(b)},
                           {.blockSize = length, .specialIndex = m.index, .aliasOutput = true});
            UnitRig apart("BinaryOpUGen", {audio(a), audio(b)}, {.blockSize = length, .specialIndex = m.index});
            shared.step();
            shared.step();
            apart.step();
            apart.step();
            for (size_t i = 0; i < apart.history(0).size(); ++i)
                ASSERT_TRUE(sameBits(shared.history(0)[i], apart.history(0)[i])) << i;
        }
    }
}

TEST(BinaryOpKernels, WorkedExamples)
{
    // A ramp from 0 to 1 over 64 samples is exactly k/64; over 48 the lanes
    // accumulate their own rounding.
    UnitRig r64("BinaryOpUGen", {audio(0.f), control({0.f, 1.f})}, {.blockSize = 64, .specialIndex = opAdd});
    r64.step();
    // The first step holds 0; only this second one ramps.
    r64.step();
    for (int k = 0; k < 64; ++k) ASSERT_EQ(r64.out(0)[k], float(k) / 64.f);
    EXPECT_EQ(static_cast<const BinaryOpUGen*>(r64.unit())->mPrevB, 1.f);

    UnitRig r48("BinaryOpUGen", {audio(0.f), control({0.f, 1.f})}, {.blockSize = 48, .specialIndex = opAdd});
    r48.step();
    r48.step();
    // Sample 47 is lane 3 after eleven steps (3 + 4 * 11). The float nearest to 47/48 is about
    // 0.97916669, so the accumulated rounding has left the lane one float below it.
    EXPECT_EQ(r48.out(0)[47], 0.979166627f);

    // The quotient by a fixed divisor multiplies by its rounded reciprocal.
    UnitRig div("BinaryOpUGen", {audio(5.f), scalar(3.f)}, {.blockSize = 64, .specialIndex = opFDiv});
    div.step();
    // 1/3 rounds up to 0.33333334, and five times that rounds to the float just above 5/3.
    EXPECT_EQ(div.out(0)[0], std::nextafter(5.f / 3.f, 10.f));
    UnitRig divaa("BinaryOpUGen", {audio(5.f), audio(3.f)}, {.blockSize = 64, .specialIndex = opFDiv});
    divaa.step();
    EXPECT_EQ(divaa.out(0)[0], 5.f / 3.f);

    // A zero base: the strict rule gives -1 for exponent 0 in the kernels.
    UnitRig pw("BinaryOpUGen", {audio(0.f), audio(0.f)}, {.blockSize = 64, .specialIndex = opPow});
    pw.step();
    // The base 0 is not above 0, so the result is the negation of powf(-0, 0), which is 1.
    EXPECT_EQ(pw.out(0)[3], -1.f);

    // Two-sided clipping with a negative bound gives the positive bound.
    UnitRig cl("BinaryOpUGen", {audio(5.f), scalar(-1.f)}, {.blockSize = 64, .specialIndex = opClip2});
    cl.step();
    // With b = -1 the lower bound is 1 and the upper choice is -1, so the final comparison fails
    // and the lower bound wins.
    EXPECT_EQ(cl.out(0)[10], 1.f);

    // ring2 adds b last, after a + a*b has been rounded.
    UnitRig rg("BinaryOpUGen", {audio(1.f), scalar(std::ldexp(1.f, -24))}, {.blockSize = 64, .specialIndex = opRing2});
    rg.step();
    // 1 + 2^-24 lies halfway between two floats and rounds to the even one, 1, both times. Adding
    // the two small terms to each other first would give 1 + 2^-23.
    EXPECT_EQ(rg.out(0)[0], 1.f);

    // A product with an unchanged 0 is +0 even for NaN and infinite samples.
    UnitRig mz("BinaryOpUGen", {audio({kNaN, kInf, -2.f}), control(0.f)}, {.blockSize = 64, .specialIndex = opMul});
    mz.step();
    // The samples after the third are -2, whose true product with 0 is -0, so the bit comparison
    // also shows that the shortcut writes +0 and does not multiply.
    for (int k = 0; k < 64; ++k) ASSERT_TRUE(sameBits(mz.out(0)[k], 0.f)) << k;
}

} // namespace

} // namespace binary_op_ops_test
