#pragma once

// Class-based units: a unit kind written as a class whose object lives in the
// unit's memory, whose constructor sets the unit up and whose member
// functions serve as calc functions. No virtual dispatch on the calc path:
// one indirect call to a trampoline that calls the member directly.

#include "QX_PlugIn.h"
#include "vkit/vkit.h"

#include <new>
#include <type_traits>

namespace detail {
// The Unit header the core prepared, held while a class is built over it.
// The object's lifetime starts with the class constructor, so the header is
// written back by QXUnit's constructor instead of being trusted to survive.
inline thread_local Unit gUnitUnderConstruction{};
} // namespace detail

// Derives from Unit and adds no data and no virtual operations: a pointer to
// the unit record and to the object are the same address.
struct QXUnit : public Unit {
protected:
    QXUnit() { static_cast<Unit&>(*this) = detail::gUnitUnderConstruction; }

public:
    const float* in(int inIndex) const { return mInBuf[inIndex]; }
    float in0(int inIndex) const { return mInBuf[inIndex][0]; }
    float* out(int inIndex) const { return mOutBuf[inIndex]; }
    float& out0(int inIndex) const { return mOutBuf[inIndex][0]; }
    int inRate(int inIndex) const { return mInput[inIndex]->mCalcRate; }
    int numInputs() const { return static_cast<int>(mNumInputs); }
    int numOutputs() const { return static_cast<int>(mNumOutputs); }
    double sampleRate() const { return mRate->mSampleRate; }
    int bufferSize() const { return mBufLength; }

    // Per-sample step from prev to next over one block, in single precision.
    float calcSlope(float inNext, float inPrev) const
    {
        const float diff = inNext - inPrev;
        return diff * static_cast<float>(mRate->mSlopeFactor);
    }

    template <typename UnitType, void (UnitType::*PointerToMember)(int)>
    static void run_member_function(Unit* inUnit, int inNumSamples)
    {
        (static_cast<UnitType*>(inUnit)->*PointerToMember)(inNumSamples);
    }

    template <typename UnitType, void (UnitType::*PointerToMember)(int)>
    static UnitCalcFunc make_calc_function()
    {
        return &run_member_function<UnitType, PointerToMember>;
    }

    // Installs the member and computes the first output sample with it.
    template <typename UnitType, void (UnitType::*PointerToMember)(int)>
    void set_calc_function()
    {
        mCalcFunc = make_calc_function<UnitType, PointerToMember>();
        (mCalcFunc)(this, 1);
    }

    // Installs the vector member; the first sample comes from the scalar one.
    template <typename UnitType, void (UnitType::*VectorCalcFunc)(int), void (UnitType::*ScalarCalcFunc)(int)>
    void set_vector_calc_function()
    {
        mCalcFunc = make_calc_function<UnitType, VectorCalcFunc>();
        make_calc_function<UnitType, ScalarCalcFunc>()(this, 1);
    }
};

// Base of units with vector loops; adds no data. Calc members are written as
// templates over the loop form and the three instances handed over at
// construction.
struct SIMD_Unit : public QXUnit {
    enum { scalar = 0, unrolled = 1, unrolled_64 = 2 };

    // A ramp operand: start value and step per sample.
    struct slope_argument {
        float start;
        float step;
    };

    // Cached value of a control-rate input, for ramping it across a block.
    template <int index>
    struct ControlRateInput {
        float value;

        void init(const QXUnit* inUnit) { value = inUnit->in0(index); }
        // A NaN on either side counts as changed.
        bool changed(const QXUnit* inUnit) const { return !(inUnit->in0(index) == value); }
        // Ramp from the stored to the new value; stores the new value.
        slope_argument slope(const QXUnit* inUnit)
        {
            const float next = inUnit->in0(index);
            const float prev = value;
            value = next;
            return slope_argument{prev, inUnit->calcSlope(next, prev)};
        }
        operator float() const { return value; }
    };

    bool canUseSIMD() const { return (mBufLength & 15) == 0; }

    // Vector member only when the block suits it, the scalar one otherwise.
    template <typename UnitType, void (UnitType::*VectorCalcFunc)(int), void (UnitType::*ScalarCalcFunc)(int)>
    void set_vector_calc_function()
    {
        if (canUseSIMD())
            QXUnit::set_vector_calc_function<UnitType, VectorCalcFunc, ScalarCalcFunc>();
        else
            set_calc_function<UnitType, ScalarCalcFunc>();
    }

    // Exactly 64 samples, a multiple of 16, or anything else.
    template <typename UnitType, void (UnitType::*UnrolledCalcFunc64)(int), void (UnitType::*UnrolledCalcFunc)(int),
              void (UnitType::*ScalarCalcFunc)(int)>
    void set_unrolled_calc_function()
    {
        if (mBufLength == 64)
            QXUnit::set_vector_calc_function<UnitType, UnrolledCalcFunc64, ScalarCalcFunc>();
        else if (canUseSIMD())
            QXUnit::set_vector_calc_function<UnitType, UnrolledCalcFunc, ScalarCalcFunc>();
        else
            set_calc_function<UnitType, ScalarCalcFunc>();
    }

    // Block operations. Operands other than out may be a signal (a buffer of
    // n samples), a ControlRateInput, a slope_argument or a plain float. The
    // unrolled_64 form always covers 64 samples.
    //
    // Signals and constants go to the vector kit, whose results are the plain
    // loop's. A ramp operand keeps the plain running sum in every form: the
    // kit's vector ramps round lane by lane and would differ in the last bit.
    template <int type>
    static void set_vec(float* out, float inValue, int inNumSamples)
    {
        vkit::set_vec<type>(out, inValue, count<type>(inNumSamples));
    }

    template <int type>
    static void zero_vec(float* out, int inNumSamples)
    {
        vkit::zero_vec<type>(out, count<type>(inNumSamples));
    }

    template <int type>
    static void copy_vec(float* out, const float* in, int inNumSamples)
    {
        vkit::copy_vec<type>(out, in, count<type>(inNumSamples));
    }

    template <int type, typename A, typename B>
    static void plus_vec(float* out, A a, B b, int inNumSamples)
    {
        if constexpr (!has_ramp<A, B>) {
            vkit::plus_vec<type>(out, kit(a), kit(b), count<type>(inNumSamples));
            return;
        }
        auto x = operand(a);
        auto y = operand(b);
        const int n = static_cast<int>(count<type>(inNumSamples));
        for (int i = 0; i < n; ++i) {
            out[i] = x.get(i) + y.get(i);
            x.advance();
            y.advance();
        }
    }

    template <int type, typename A, typename B>
    static void times_vec(float* out, A a, B b, int inNumSamples)
    {
        if constexpr (!has_ramp<A, B>) {
            vkit::times_vec<type>(out, kit(a), kit(b), count<type>(inNumSamples));
            return;
        }
        auto x = operand(a);
        auto y = operand(b);
        const int n = static_cast<int>(count<type>(inNumSamples));
        for (int i = 0; i < n; ++i) {
            out[i] = x.get(i) * y.get(i);
            x.advance();
            y.advance();
        }
    }

    template <int type>
    static void slope_vec(float* out, slope_argument inRamp, int inNumSamples)
    {
        auto r = operand(inRamp);
        const int n = static_cast<int>(count<type>(inNumSamples));
        for (int i = 0; i < n; ++i) {
            out[i] = r.get(i);
            r.advance();
        }
    }

    // out = in * mul + add, rounded after each operation.
    template <int type, typename In, typename Mul, typename Add>
    static void muladd(float* out, In in, Mul mul, Add add, int inNumSamples)
    {
        if constexpr (!has_ramp<In, Mul, Add>) {
            vkit::muladd<type>(out, kit(in), kit(mul), kit(add), count<type>(inNumSamples));
            return;
        }
        auto x = operand(in);
        auto m = operand(mul);
        auto a = operand(add);
        const int n = static_cast<int>(count<type>(inNumSamples));
        for (int i = 0; i < n; ++i) {
            const float product = x.get(i) * m.get(i);
            out[i] = product + a.get(i);
            x.advance();
            m.advance();
            a.advance();
        }
    }

private:
    template <int type>
    static unsigned count(int inNumSamples)
    {
        return type == unrolled_64 ? 64u : (inNumSamples > 0 ? static_cast<unsigned>(inNumSamples) : 0u);
    }

    template <typename... T>
    static constexpr bool has_ramp = (std::is_same_v<std::decay_t<T>, slope_argument> || ...);

    // Operands as the kit takes them: buffers stay pointers, everything else
    // is read once as a float.
    static const float* kit(const float* p) { return p; }
    static const float* kit(float* p) { return p; }
    static float kit(float v) { return v; }
    template <int index>
    static float kit(const ControlRateInput<index>& c) { return c.value; }

    struct signal_operand {
        const float* p;
        float get(int i) const { return p[i]; }
        void advance() {}
    };
    struct scalar_operand {
        float v;
        float get(int) const { return v; }
        void advance() {}
    };
    // Accumulates the step sample by sample, as a plain ramp loop does.
    struct ramp_operand {
        float v;
        float step;
        float get(int) const { return v; }
        void advance() { v += step; }
    };

    static signal_operand operand(const float* p) { return {p}; }
    static signal_operand operand(float* p) { return {p}; }
    static scalar_operand operand(float v) { return {v}; }
    template <int index>
    static scalar_operand operand(const ControlRateInput<index>& c) { return {c.value}; }
    static ramp_operand operand(const slope_argument& s) { return {s.start, s.step}; }
};

namespace detail {

// The kind's constructor: builds the class over the prepared unit record.
template <class UnitClass>
void constructClass(Unit* inUnit)
{
    static_assert(std::is_base_of_v<QXUnit, UnitClass>, "unit classes derive from QXUnit");
    static_assert(!std::is_polymorphic_v<UnitClass>, "unit classes add no virtual operations");
    gUnitUnderConstruction = *inUnit;
    new (static_cast<void*>(inUnit)) UnitClass;
}

template <class UnitClass>
void destroyClass(Unit* inUnit)
{
    static_cast<UnitClass*>(inUnit)->~UnitClass();
}

} // namespace detail

// Registers a class as a unit kind; a destructor is registered only when the
// class's destructor has work to do.
template <class UnitClass>
void registerUnit(InterfaceTable* inTable, const char* inName, bool inDisableBufferAliasing = false)
{
    UnitDtorFunc dtor = nullptr;
    if constexpr (!std::is_trivially_destructible_v<UnitClass>)
        dtor = &detail::destroyClass<UnitClass>;
    inTable->fDefineUnit(inName, sizeof(UnitClass), &detail::constructClass<UnitClass>, dtor,
                         inDisableBufferAliasing ? kUnitDef_CantAliasInputsToOutputs : 0);
}
