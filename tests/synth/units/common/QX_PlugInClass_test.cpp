#include "synth/units/common/QX_PlugInClass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace plug_in_class_test {

namespace {

int gInstalledForm = -1; // loop form of the last calc call
int gLastCount = -1;

// A multiply-add in the shape the class-based families use.
struct TestMulAdd : SIMD_Unit {
    ControlRateInput<1> mMul;
    ControlRateInput<2> mAdd;
    int mTag = 42;

    TestMulAdd()
    {
        // Construction also computes a first sample through next(), so both inputs need their
        // starting values before the calc function is set.
        mMul.init(this);
        mAdd.init(this);
        set_unrolled_calc_function<TestMulAdd, &TestMulAdd::next<unrolled_64>, &TestMulAdd::next<unrolled>,
                                   &TestMulAdd::next<scalar>>();
    }

    template <int type>
    void next(int inNumSamples)
    {
        gInstalledForm = type;
        gLastCount = inNumSamples;
        // A changed multiplier is ramped from its old value to the new one over the block; asking
        // for the slope also stores the new value, so the following block runs steady.
        if (mMul.changed(this))
            muladd<type>(out(0), in(0), mMul.slope(this), mAdd, inNumSamples);
        else
            muladd<type>(out(0), in(0), mMul, mAdd, inNumSamples);
    }
};

// A unit record laid out by hand the way the core prepares one: three
// inputs (an audio signal, two control values), one audio output.
class ClassUnit : public ::testing::Test {
protected:
    void prepare(int inBlock)
    {
        Rate_Init(&rate, 48000.0, inBlock);
        signal.assign(128, 0.f);
        // Multiples of 0.25 are exact in a float, so the tests can compare results with == :
        // sample 0 is -3, and -3 * 2 + 0.5 gives exactly -5.5.
        for (int i = 0; i < 128; ++i)
            signal[i] = 0.25f * i - 3.f;
        output.assign(128, -99.f);
        wires[0] = Wire{nullptr, calc_FullRate, signal.data(), 0.f};
        // A control wire's buffer is its own scalar value, so a write through mulInput() is what
        // the unit reads at its next call.
        wires[1] = Wire{nullptr, calc_BufRate, &wires[1].mScalarValue, 0.f};
        wires[2] = Wire{nullptr, calc_BufRate, &wires[2].mScalarValue, 0.5f};
        for (int i = 0; i < 3; ++i) {
            inWires[i] = &wires[i];
            inBufs[i] = wires[i].mBuffer;
        }
        outBufs[0] = output.data();

        Unit* u = unit();
        *u = Unit{};
        u->mNumInputs = 3;
        u->mNumOutputs = 1;
        u->mCalcRate = calc_FullRate;
        u->mSpecialIndex = 7;
        u->mInput = inWires;
        u->mInBuf = inBufs;
        u->mOutBuf = outBufs;
        u->mRate = &rate;
        u->mBufLength = inBlock;
    }

    Unit* unit() { return reinterpret_cast<Unit*>(storage); }
    // Valid only once constructClass has built the object in storage.
    TestMulAdd* object() { return static_cast<TestMulAdd*>(unit()); }
    float& mulInput() { return wires[1].mScalarValue; }

    // Sized for the derived class, since the object is built over the Unit record and its own
    // members follow it.
    alignas(16) unsigned char storage[sizeof(TestMulAdd)];
    Rate rate;
    Wire wires[3];
    Wire* inWires[3];
    float* inBufs[3];
    float* outBufs[1];
    std::vector<float> signal, output;
};

TEST_F(ClassUnit, ConstructionKeepsTheCoreFieldsAndPicksTheLoopFormByBlockLength)
{
    struct Case {
        int block;
        int form;
    };
    // 24 divides by 8 but not by 16 and still gets the scalar form, while 32 and 128 unroll.
    const Case cases[] = {{64, SIMD_Unit::unrolled_64}, {32, SIMD_Unit::unrolled}, {128, SIMD_Unit::unrolled},
                          {24, SIMD_Unit::scalar},      {1, SIMD_Unit::scalar}};
    for (const Case& c : cases) {
        prepare(c.block);
        // Set before construction so that the input starts at 2 and the first block has no ramp.
        mulInput() = 2.f;
        gInstalledForm = gLastCount = -1;
        detail::constructClass<TestMulAdd>(unit());

        EXPECT_EQ(gInstalledForm, SIMD_Unit::scalar) << "first sample comes from the scalar form";
        EXPECT_EQ(gLastCount, 1);
        EXPECT_EQ(output[0], signal[0] * 2.f + 0.5f) << c.block;
        EXPECT_EQ(output[1], -99.f) << "construction computes exactly one sample";

        TestMulAdd* t = object();
        EXPECT_EQ(t->mTag, 42);
        EXPECT_EQ(t->mNumInputs, 3u);
        EXPECT_EQ(t->mSpecialIndex, 7);
        EXPECT_EQ(t->mBufLength, c.block);
        EXPECT_EQ(t->mRate, &rate);
        EXPECT_EQ(t->in(0), signal.data());
        EXPECT_EQ(t->inRate(1), calc_BufRate);
        // The record and the object must share one address, as the same pointer is used for both.
        EXPECT_EQ(static_cast<void*>(t), static_cast<void*>(storage));

        (unit()->mCalcFunc)(unit(), unit()->mBufLength);
        EXPECT_EQ(gInstalledForm, c.form) << c.block;
        for (int i = 0; i < c.block; ++i)
            ASSERT_EQ(output[i], signal[i] * 2.f + 0.5f) << c.block << " sample " << i;
    }
}

TEST_F(ClassUnit, ChangedControlRampsAcrossTheBlockFromTheOldValue)
{
    prepare(64);
    mulInput() = 0.f;
    detail::constructClass<TestMulAdd>(unit());
    EXPECT_FALSE(object()->mMul.changed(object()));

    mulInput() = 1.f;
    ASSERT_TRUE(object()->mMul.changed(object()));
    (unit()->mCalcFunc)(unit(), 64);

    // From 0 to 1 over 64 samples the step is 0.015625. Sample 0 still uses the old value and
    // sample 63 uses 63/64; the full 1 applies from the next block.
    const float step = 1.f * static_cast<float>(1.0 / 64.0);
    float ramp = 0.f;
    for (int i = 0; i < 64; ++i) {
        const float product = signal[i] * ramp;
        ASSERT_EQ(output[i], product + 0.5f) << i;
        ramp += step;
    }
    EXPECT_EQ(object()->mMul.value, 1.f);
    EXPECT_FALSE(object()->mMul.changed(object())) << "the new value is stored";

    // NaN never equals the stored value, so it counts as changed every block.
    mulInput() = std::numeric_limits<float>::quiet_NaN();
    // Even with NaN itself stored by init, the comparison still reports a change.
    object()->mMul.init(object());
    EXPECT_TRUE(object()->mMul.changed(object()));
}

TEST(SimdUnitOps, SixtyFourFormIgnoresTheCountAndRampsAccumulate)
{
    std::vector<float> a(64), b(64), out(64, 0.f);
    for (int i = 0; i < 64; ++i) {
        a[i] = 0.1f * i;
        b[i] = 1.f - 0.3f * i;
    }
    // With the count of 5 obeyed, out[6] would stay 0 instead of about -0.2.
    SIMD_Unit::plus_vec<SIMD_Unit::unrolled_64>(out.data(), a.data(), b.data(), 5);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(out[i], a[i] + b[i]) << i;

    SIMD_Unit::slope_argument r{0.3f, 0.1f};
    SIMD_Unit::slope_vec<SIMD_Unit::scalar>(out.data(), r, 64);
    // 0.1 is not exact in binary, so the expected value is accumulated as well; 0.3 + i * 0.1
    // could round differently.
    float v = 0.3f;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(out[i], v) << i;
        v += 0.1f;
    }

    // A marker just past the 16 samples to be written; an overrun would replace it with about 4.8.
    out[16] = -7.f;
    SIMD_Unit::times_vec<SIMD_Unit::unrolled>(out.data(), a.data(), 3.f, 16);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(out[i], a[i] * 3.f);
    EXPECT_EQ(out[16], -7.f) << "samples past the count are untouched";
}

struct Registered {
    const char* name;
    size_t size;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;
    uint32 flags;
} gRegistered;

bool fakeDefineUnit(const char* inName, size_t inSize, UnitCtorFunc inCtor, UnitDtorFunc inDtor, uint32 inFlags)
{
    // Keeps only the latest registration, so each one is checked before the next.
    gRegistered = Registered{inName, inSize, inCtor, inDtor, inFlags};
    return true;
}

int gDestroyed = 0;
struct WithDestructor : QXUnit {
    float state[3];
    WithDestructor() { mCalcFunc = nullptr; }
    // A destructor with a body is not trivial, so registration has to pass it on.
    ~WithDestructor() { ++gDestroyed; }
};

TEST(RegisterUnit, PassesSizeConstructorAndOnlyAMeaningfulDestructor)
{
    InterfaceTable table{};
    table.fDefineUnit = &fakeDefineUnit;

    registerUnit<TestMulAdd>(&table, "MulAddish");
    EXPECT_STREQ(gRegistered.name, "MulAddish");
    EXPECT_EQ(gRegistered.size, sizeof(TestMulAdd));
    EXPECT_EQ(gRegistered.ctor, &detail::constructClass<TestMulAdd>);
    EXPECT_EQ(gRegistered.dtor, nullptr);
    EXPECT_EQ(gRegistered.flags, 0u);

    registerUnit<WithDestructor>(&table, "Keeper", true);
    EXPECT_EQ(gRegistered.flags, static_cast<uint32>(kUnitDef_CantAliasInputsToOutputs));
    ASSERT_NE(gRegistered.dtor, nullptr);

    alignas(16) unsigned char mem[sizeof(WithDestructor)] = {};
    gRegistered.ctor(reinterpret_cast<Unit*>(mem));
    // Runs the destructor in place; the memory belongs to the test's stack.
    gRegistered.dtor(reinterpret_cast<Unit*>(mem));
    EXPECT_EQ(gDestroyed, 1);
}

} // namespace

} // namespace plug_in_class_test
