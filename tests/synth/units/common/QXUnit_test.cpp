// Class-based units registered through the interface table and run inside
// real synths: member calc binding, loop form by block length, first sample,
// destructors, and the block operations against the plain loop.

#include "synth/units/common/QX_PlugInClass.h"

#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "QX_InterfaceTable.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/common/QX_Str.h"
#include "synth/server/QX_UnitDef.h"
#include "QX_World.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace qx_unit_test {

namespace {

// The loop form that last ran on more than one sample, or -1 if none has.
int gForm = -1;
int gDestroyed = 0;

// out = in * mul + add, with mul ramped when it changes.
struct ClassMulAdd : SIMD_Unit {
    ControlRateInput<1> mMul;
    ControlRateInput<2> mAdd;

    // Both inputs are read in before the calc function is set, because the first sample is
    // computed during construction and already needs their values.
    ClassMulAdd()
    {
        mMul.init(this);
        mAdd.init(this);
        set_unrolled_calc_function<ClassMulAdd, &ClassMulAdd::next<unrolled_64>, &ClassMulAdd::next<unrolled>,
                                   &ClassMulAdd::next<scalar>>();
    }

    template <int type>
    void next(int n)
    {
        // The constructor's run over a single sample is left out, so gForm reports only real
        // blocks.
        if (n > 1)
            gForm = type;
        // On a change mul glides from its old value to the new one across the block, while mAdd
        // goes in as a plain value and therefore jumps.
        if (mMul.changed(this))
            muladd<type>(out(0), in(0), mMul.slope(this), mAdd, n);
        else
            muladd<type>(out(0), in(0), mMul, mAdd, n);
    }
};

// Holds something to give back: its destructor has work.
struct ClassWithDtor : QXUnit {
    // Owned by the unit; its value 7 is also the signal the unit puts out, which the tests use as
    // a known source.
    int* mToken;
    ClassWithDtor() : mToken(new int(7)) { set_calc_function<ClassWithDtor, &ClassWithDtor::next>(); }
    ~ClassWithDtor()
    {
        delete mToken;
        ++gDestroyed;
    }
    void next(int n)
    {
        for (int i = 0; i < n; ++i)
            out(0)[i] = static_cast<float>(*mToken);
    }
};

// The key is zeroed first, so the words after a short name are defined. Gives null for a name that
// is not registered.
UnitDef* kindOf(const char* name)
{
    int32_t key[kQXNameLen] = {};
    str4cpy(key, name);
    return GetUnitDef(key);
}

class QXUnitTest : public ::testing::Test {
protected:
    // Runs once for the suite, as the unit registry outlasts single tests. The world has to come
    // first, because registering goes through the table it fills.
    static void SetUpTestSuite()
    {
        unit_harness::harnessWorld(); // sets up the registries and the table
        registerUnit<ClassMulAdd>(&gInterfaceTable, "ClassMulAdd");
        registerUnit<ClassWithDtor>(&gInterfaceTable, "ClassWithDtor", true);
    }
    void SetUp() override { gForm = -1; }
};

TEST_F(QXUnitTest, RegistrationTakesClassSizeAndOnlyAUsefulDestructor)
{
    UnitDef* muladd = kindOf("ClassMulAdd");
    ASSERT_NE(muladd, nullptr);
    // Rounds the size up to a multiple of 4: 130 would become 132, and 132 stays as it is.
    EXPECT_EQ(muladd->mAllocSize, (sizeof(ClassMulAdd) + 3) & ~size_t(3));
    // ClassMulAdd has nothing to destroy, so no destructor call is registered for it, sparing one
    // each time a synth is freed.
    EXPECT_EQ(muladd->mUnitDtorFunc, nullptr);
    EXPECT_EQ(muladd->mFlags, 0u);
    UnitDef* withDtor = kindOf("ClassWithDtor");
    ASSERT_NE(withDtor, nullptr);
    EXPECT_NE(withDtor->mUnitDtorFunc, nullptr);
    EXPECT_EQ(withDtor->mFlags, uint32_t(kUnitDef_CantAliasInputsToOutputs));
}

TEST_F(QXUnitTest, LoopFormFollowsBlockLengthAndFirstSampleExists)
{
    using namespace unit_harness;
    // 64 gets its own form, 32 the general unrolled one, and 24 falls back to the plain loop. With
    // a block of 1 the unit never sees more than one sample, so gForm stays at -1.
    struct Case {
        int block;
        int form;
    } cases[] = {{64, SIMD_Unit::unrolled_64}, {32, SIMD_Unit::unrolled}, {24, SIMD_Unit::scalar}, {1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        gForm = -1;
        std::vector<float> signal(static_cast<size_t>(c.block) * 2);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] = static_cast<float>(i) * 0.5f;
        // Two blocks, so the second checks that state carries over. With the output aliased to the
        // input, a loop that wrote ahead of its reads would spoil its own signal.
        Result r = run("ClassMulAdd", {audio(signal), control(3.f), control(1.f)},
                       Options{.blockSize = c.block, .blocks = 2, .aliasOutput = true});
        ASSERT_TRUE(r.built);
        EXPECT_EQ(gForm, c.form);
        EXPECT_FLOAT_EQ(r.first[0], 1.f); // 0 * 3 + 1, written by the constructor
        ASSERT_EQ(r.out[0].size(), signal.size());
        // Multiples of 0.5 times 3 plus 1 are exact in float, so strict equality holds for each
        // form; sample 2 is 1.0 and must give 4.0.
        for (size_t i = 0; i < signal.size(); ++i)
            EXPECT_EQ(r.out[0][i], signal[i] * 3.f + 1.f) << i;
    }
}

TEST_F(QXUnitTest, ChangedControlRampsFromTheOldValue)
{
    using namespace unit_harness;
    // One control value per block: 0, then 1, then 1 again. The change appears in the second block
    // as a ramp, and only the third block holds the new value throughout.
    Result r = run("ClassMulAdd", {audio(1.f), control({0.f, 1.f, 1.f}), scalar(0.f)},
                   Options{.blockSize = 64, .blocks = 3});
    ASSERT_TRUE(r.built);
    const std::vector<float>& out = r.out[0];
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[i], 0.f);
    // Second block: the plain running sum from 0 with a step of 1/64.
    float ramp = 0.f;
    // Sample i must be i / 64, so the block ends on 63 / 64 and does not reach 1 yet. The step is
    // a power of two, which keeps the running sum exact.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(out[64 + i], ramp) << i;
        ramp += 1.f / 64.f;
    }
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(out[128 + i], 1.f);
}

TEST_F(QXUnitTest, SynthWithOwnBlockSizeGetsTheFormOfItsOwnBlock)
{
    World* world = unit_harness::harnessWorld();
    qxgf::Def d("classdef");
    const int source = d.unit("ClassWithDtor", qxgf::kAudio, {}, {qxgf::kAudio});
    d.unit("ClassMulAdd", qxgf::kAudio, {qxgf::U(source), d.k(3.f), d.k(0.f)}, {qxgf::kAudio});
    // Gives the synth a block of 16 inside a world of 64, so choosing the loop by the world's
    // length would pick the wrong form.
    d.block(16);
    GraphDef* def = synth_kit::readDef(world, d, 3);
    ASSERT_NE(def, nullptr);
    Graph* g = synth_kit::newSynth(world, def, 900);
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(Graph_InitUnits(g));
    Graph_Calc(&g->mNode);
    EXPECT_EQ(gForm, SIMD_Unit::unrolled); // 16 samples, not the world's 64
    // The last sample of the short block: 7 from the first unit, times 3, plus 0.
    EXPECT_EQ(g->mUnits[1]->mOutBuf[0][15], 21.f);

    // Cleared just before the delete, so the count covers this synth alone; only one of its two
    // units has a destructor that counts.
    gDestroyed = 0;
    Node_Delete(&g->mNode);
    EXPECT_EQ(gDestroyed, 1);
    // Comes after the synth is deleted, as the synth was built from this definition.
    synth_kit::releaseDef(def);
}

// Every block operation, each loop form, against the plain per-sample loop,
// bit for bit, on values that catch reordering (NaN, signed zero, denormals).
TEST_F(QXUnitTest, BlockOperationsEqualThePlainLoop)
{
    constexpr int n = 64;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denorm = std::numeric_limits<float>::denorm_min();
    float a[n], b[n], c[n];
    for (int i = 0; i < n; ++i) {
        // The test for 7 wins over the one for 5, so index 35 is NaN and index 5 is negative zero.
        // NaN occurs only in a, so no operation meets two of them, where the resulting bits could
        // depend on operand order.
        a[i] = (i % 7 == 0) ? nan : (i % 5 == 0 ? -0.f : static_cast<float>(i) * 1.1f - 20.f);
        b[i] = (i % 3 == 0) ? denorm * static_cast<float>(i) : 1e30f / static_cast<float>(i + 1);
        c[i] = static_cast<float>(n - i) * 0.3f;
    }
    // Compares bits and not values: a NaN then equals itself, and -0 differs from +0, the reverse
    // of what == would say.
    auto same = [](const float* x, const float* y, int count) {
        return std::memcmp(x, y, sizeof(float) * static_cast<size_t>(count)) == 0;
    };

    // The form arrives as a type, so its value is a compile-time constant and can serve as the
    // template argument below.
    auto check = [&](auto form) {
        constexpr int type = decltype(form)::value;
        float out[n], ref[n];
        SIMD_Unit::ControlRateInput<0> k{2.5f};

        SIMD_Unit::plus_vec<type>(out, a, b, n);
        for (int i = 0; i < n; ++i)
            ref[i] = a[i] + b[i];
        EXPECT_TRUE(same(out, ref, n)) << "plus " << type;

        SIMD_Unit::times_vec<type>(out, a, k, n);
        for (int i = 0; i < n; ++i)
            ref[i] = a[i] * 2.5f;
        EXPECT_TRUE(same(out, ref, n)) << "times " << type;

        SIMD_Unit::muladd<type>(out, a, b, c, n);
        for (int i = 0; i < n; ++i) {
            // The product gets a statement of its own, so that multiply and add stay two steps
            // with a rounding each.
            const float p = a[i] * b[i];
            ref[i] = p + c[i];
        }
        EXPECT_TRUE(same(out, ref, n)) << "muladd " << type;

        SIMD_Unit::muladd<type>(out, a, SIMD_Unit::slope_argument{0.25f, 0.1f}, 1.f, n);
        float r = 0.25f;
        for (int i = 0; i < n; ++i) {
            const float p = a[i] * r;
            ref[i] = p + 1.f;
            // The reference adds the step over and over, rounding each time. A loop that computed
            // 0.25 + i * 0.1 directly would drift from it in the last bits.
            r += 0.1f;
        }
        EXPECT_TRUE(same(out, ref, n)) << "muladd ramp " << type;

        SIMD_Unit::copy_vec<type>(out, c, n);
        EXPECT_TRUE(same(out, c, n)) << "copy " << type;
        // out still holds the copied values of c, none of them zero, so a sample the loop missed
        // would show.
        SIMD_Unit::zero_vec<type>(out, n);
        for (int i = 0; i < n; ++i)
            ref[i] = 0.f;
        EXPECT_TRUE(same(out, ref, n)) << "zero " << type;
    };
    // 64 samples suit all three forms, so the same data can go through each of them.
    check(std::integral_constant<int, SIMD_Unit::scalar>{});
    check(std::integral_constant<int, SIMD_Unit::unrolled>{});
    check(std::integral_constant<int, SIMD_Unit::unrolled_64>{});
}

} // namespace

} // namespace qx_unit_test
