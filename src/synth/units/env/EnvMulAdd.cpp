// "MulAdd" (in × mul + add), "Sum3" and "Sum4".
//
// Everything that cannot change while the synth runs (the unit's rate, the
// rates of the inputs after the first, initial values of 0 and 1, the block
// length) picks one calc function at construction. Per block a form only asks
// whether a control input moved (then it is ramped across the block) and,
// for MulAdd, whether a held multiplier is 0 or 1 or a held addend 0 (then
// that operation is left out: a held multiplier of 0 never computes in × 0).

#include "QX_PlugIn.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/common/QX_PlugInClass.h"
#include "vkit/vkit.h"

namespace env_mul_add_file {
namespace {

// MulAdd_Load sets this before it registers the units; until then it is null. Every path through
// failUnit reads it, so no unit of this family may be constructed earlier.
InterfaceTable* ft;

// Standard failure path for a unit whose definition does not fit the forms.
void failUnit(Unit* unit)
{
    // Later blocks keep clearing the outputs through the installed function, while the direct call
    // on the next line clears the first sample at once. A refused unit is therefore silent from
    // construction on and none of its forms ever run.
    unit->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(unit, 1);
    unit->mDone = 1;
}


} // namespace
} // namespace env_mul_add_file

// ------------------------------------------------------------ MulAdd

struct MulAdd : public SIMD_Unit {
    // The template number is the input index: 1 is the multiplier, 2 the addend. Forms with a k at
    // that place ask changed() and then take slope() or the held value; the other forms read the
    // held value or the block itself, or leave the input out.
    ControlRateInput<1> mMul;
    ControlRateInput<2> mAdd;

    // The order of steps matters. The wire counts come first because init and inRate go on to use
    // inputs 1 and 2, and both init calls must precede chooseBlockForm, which picks by the held
    // values. A unit that does not run at full rate gets next_scalar whatever its input rates, so
    // the demand check concerns full-rate units only.
    MulAdd()
    {
        if (mNumInputs < 3 || mNumOutputs < 1) {
            env_mul_add_file::failUnit(this);
            return;
        }
        mMul.init(this);
        mAdd.init(this);

        if (mCalcRate != calc_FullRate) {
            set_calc_function<MulAdd, &MulAdd::next_scalar>();
            return;
        }
        const int mulRate = inRate(1);
        const int addRate = inRate(2);
        // Demand inputs fit no form. The definition reader gives input 0 a
        // block whatever its form.
        if (inRate(0) == calc_DemandRate || mulRate == calc_DemandRate || addRate == calc_DemandRate) {
            env_mul_add_file::failUnit(this);
            return;
        }
        chooseBlockForm(mulRate, addRate);
    }

    // Installs the form for the input rates and the held values of 0 and 1.
    void chooseBlockForm(int mulRate, int addRate)
    {
        // Both held values are read here, but each is tested only where its own input has neither
        // full nor control rate. A control input that is 0 at construction may move later, so its
        // zero must not choose a form for good.
        const float m = mMul;
        const float c = mAdd;

        // In the form names the first letter stands for the multiplier and the second for the
        // addend: a is a block, k a watched control input, i a held value, and 0 or 1 a value held
        // at exactly that number. Each form exists in three block variants, and install keeps one.
        switch (mulRate) {
        case calc_FullRate:
            switch (addRate) {
            case calc_FullRate: return install<&MulAdd::next_aa<scalar>, &MulAdd::next_aa<unrolled>, &MulAdd::next_aa<unrolled_64>>();
            case calc_BufRate: return install<&MulAdd::next_ak<scalar>, &MulAdd::next_ak<unrolled>, &MulAdd::next_ak<unrolled_64>>();
            default:
                // The comparison is exact: a held addend of 0 drops the addition, while one of
                // 0.000001 still takes next_ai.
                if (c == 0.f)
                    return install<&MulAdd::next_a0<scalar>, &MulAdd::next_a0<unrolled>, &MulAdd::next_a0<unrolled_64>>();
                return install<&MulAdd::next_ai<scalar>, &MulAdd::next_ai<unrolled>, &MulAdd::next_ai<unrolled_64>>();
            }
        case calc_BufRate:
            switch (addRate) {
            case calc_FullRate: return install<&MulAdd::next_ka<scalar>, &MulAdd::next_ka<unrolled>, &MulAdd::next_ka<unrolled_64>>();
            case calc_BufRate: return install<&MulAdd::next_kk<scalar>, &MulAdd::next_kk<unrolled>, &MulAdd::next_kk<unrolled_64>>();
            default:
                if (c == 0.f)
                    return install<&MulAdd::next_k0<scalar>, &MulAdd::next_k0<unrolled>, &MulAdd::next_k0<unrolled_64>>();
                return install<&MulAdd::next_ki<scalar>, &MulAdd::next_ki<unrolled>, &MulAdd::next_ki<unrolled_64>>();
            }
        // The multiplier is held, so 0 and 1 can be settled once and for all. For example m = 1
        // with c = 0.5 gives next_1i, m = 0.5 with c = 0 gives next_i0, and m = 0 with c = 0 gives
        // next_00, which does not read the signal.
        default:
            switch (addRate) {
            case calc_FullRate:
                if (m == 1.f)
                    return install<&MulAdd::next_1a<scalar>, &MulAdd::next_1a<unrolled>, &MulAdd::next_1a<unrolled_64>>();
                if (m == 0.f)
                    return install<&MulAdd::next_0a<scalar>, &MulAdd::next_0a<unrolled>, &MulAdd::next_0a<unrolled_64>>();
                return install<&MulAdd::next_ia<scalar>, &MulAdd::next_ia<unrolled>, &MulAdd::next_ia<unrolled_64>>();
            case calc_BufRate:
                if (m == 1.f)
                    return install<&MulAdd::next_1k<scalar>, &MulAdd::next_1k<unrolled>, &MulAdd::next_1k<unrolled_64>>();
                if (m == 0.f)
                    return install<&MulAdd::next_0k<scalar>, &MulAdd::next_0k<unrolled>, &MulAdd::next_0k<unrolled_64>>();
                return install<&MulAdd::next_ik<scalar>, &MulAdd::next_ik<unrolled>, &MulAdd::next_ik<unrolled_64>>();
            default:
                if (m == 0.f) {
                    if (c == 0.f)
                        return install<&MulAdd::next_00<scalar>, &MulAdd::next_00<unrolled>, &MulAdd::next_00<unrolled_64>>();
                    return install<&MulAdd::next_0i<scalar>, &MulAdd::next_0i<unrolled>, &MulAdd::next_0i<unrolled_64>>();
                }
                if (m == 1.f) {
                    if (c == 0.f)
                        return install<&MulAdd::next_10<scalar>, &MulAdd::next_10<unrolled>, &MulAdd::next_10<unrolled_64>>();
                    return install<&MulAdd::next_1i<scalar>, &MulAdd::next_1i<unrolled>, &MulAdd::next_1i<unrolled_64>>();
                }
                if (c == 0.f)
                    return install<&MulAdd::next_i0<scalar>, &MulAdd::next_i0<unrolled>, &MulAdd::next_i0<unrolled_64>>();
                return install<&MulAdd::next_ii<scalar>, &MulAdd::next_ii<unrolled>, &MulAdd::next_ii<unrolled_64>>();
            }
        }
    }

    // Callers list the variants as scalar, unrolled, unrolled_64, but set_unrolled_calc_function
    // takes them the other way round. Keep the reversal here in step with both sides, since all
    // three have the same signature and a swap would still compile.
    template <void (MulAdd::*Scalar)(int), void (MulAdd::*Unrolled)(int), void (MulAdd::*Unrolled64)(int)>
    void install()
    {
        set_unrolled_calc_function<MulAdd, Unrolled64, Unrolled, Scalar>();
    }

    // Serves units that do not run at full rate. It takes the first sample of all three inputs
    // afresh at each call, so it needs neither the held values nor a ramp.
    void next_scalar(int)
    {
        const float product = in0(0) * in0(1);
        out0(0) = product + in0(2);
    }

    // The form for a held multiplier m and addend c.
    template <int type>
    void constant_rule(int n)
    {
        const float m = mMul;
        const float c = mAdd;
        float* o = out(0);
        // Testing 0 first keeps the signal out altogether: with m = 0 and c = 0.25 the block is
        // filled with 0.25 even if the input holds an infinity, whose product with 0 would be NaN.
        // With c = 0 as well the same call writes zeros.
        if (m == 0.f)
            set_vec<type>(o, c, n);
        else if (m == 1.f) {
            // With m = 1 the product is the input itself, so only the addend decides: c = 0 leaves
            // a plain copy, and any other value leaves one addition per sample.
            if (c == 0.f)
                copy_vec<type>(o, in(0), n);
            else
                plus_vec<type>(o, in(0), c, n);
        } else if (c == 0.f)
            times_vec<type>(o, in(0), m, n);
        else
            muladd<type>(o, in(0), m, c, n);
    }

    // Both operands are blocks that may differ at each sample, so no value is tested and the held
    // members are not used.
    template <int type>
    void next_aa(int n)
    {
        muladd<type>(out(0), in(0), in(1), in(2), n);
    }

    // The addend may come to rest on 0 in any block, so the test for 0 is made per block and not
    // at construction. While it moves, the ramp is added even if it starts or ends at 0.
    template <int type>
    void next_ak(int n)
    {
        if (mAdd.changed(this))
            muladd<type>(out(0), in(0), in(1), mAdd.slope(this), n);
        else if (mAdd.value == 0.f)
            times_vec<type>(out(0), in(0), in(1), n);
        else
            muladd<type>(out(0), in(0), in(1), mAdd.value, n);
    }

    // Reached only with an addend other than 0, because chooseBlockForm sends 0 to next_a0; hence
    // no test here.
    template <int type>
    void next_ai(int n)
    {
        muladd<type>(out(0), in(0), in(1), mAdd.value, n);
    }

    template <int type>
    void next_a0(int n)
    {
        times_vec<type>(out(0), in(0), in(1), n);
    }

    // A resting multiplier of 0 turns the block into a copy of input 2 without reading the signal,
    // and one of 1 saves the multiplication. For example, a multiplier going from 0.5 to 0 is
    // ramped for one block, and the next block, if it stays there, is a plain copy.
    template <int type>
    void next_ka(int n)
    {
        if (mMul.changed(this))
            muladd<type>(out(0), in(0), mMul.slope(this), in(2), n);
        else if (mMul.value == 0.f)
            copy_vec<type>(out(0), in(2), n);
        else if (mMul.value == 1.f)
            plus_vec<type>(out(0), in(0), in(2), n);
        else
            muladd<type>(out(0), in(0), mMul.value, in(2), n);
    }

    template <int type>
    void next_kk(int n)
    {
        // Both inputs are asked before any slope is taken, so the four cases below rest on one
        // consistent pair of answers.
        const bool mulChanged = mMul.changed(this);
        const bool addChanged = mAdd.changed(this);
        if (mulChanged && addChanged) {
            // The multiplier's ramp gets a statement of its own because C++ does not fix the order
            // in which function arguments are evaluated; this way mMul.slope always runs before
            // mAdd.slope.
            const slope_argument mul = mMul.slope(this);
            muladd<type>(out(0), in(0), mul, mAdd.slope(this), n);
        } else if (addChanged) {
            // Only the addend moves here, so the multiplier is a plain number for the whole block
            // and its 0 and 1 can be left out, as in constant_rule.
            const float m = mMul;
            if (m == 0.f)
                slope_vec<type>(out(0), mAdd.slope(this), n);
            else if (m == 1.f)
                plus_vec<type>(out(0), in(0), mAdd.slope(this), n);
            else
                muladd<type>(out(0), in(0), m, mAdd.slope(this), n);
        } else if (mulChanged) {
            // The addend rests but is added even when it is 0; only the fully resting case looks
            // for that shortcut.
            muladd<type>(out(0), in(0), mMul.slope(this), mAdd.value, n);
        } else {
            constant_rule<type>(n);
        }
    }

    // The addend is known not to be 0, so while the multiplier moves both operations are needed.
    // Once it rests, constant_rule picks up a multiplier that has settled on 0 or 1.
    template <int type>
    void next_ki(int n)
    {
        if (mMul.changed(this))
            muladd<type>(out(0), in(0), mMul.slope(this), mAdd.value, n);
        else
            constant_rule<type>(n);
    }

    // The held addend is 0, so a moving multiplier needs no addition. At rest constant_rule reads
    // that same 0 and ends in zeros, a copy or a plain multiplication.
    template <int type>
    void next_k0(int n)
    {
        if (mMul.changed(this))
            times_vec<type>(out(0), in(0), mMul.slope(this), n);
        else
            constant_rule<type>(n);
    }

    template <int type>
    void next_ia(int n)
    {
        muladd<type>(out(0), in(0), mMul.value, in(2), n);
    }

    // The multiplier is neither 0 nor 1 here, so constant_rule can only end in its last two
    // branches: a multiplication alone if the addend rests at 0, else both operations.
    template <int type>
    void next_ik(int n)
    {
        if (mAdd.changed(this))
            muladd<type>(out(0), in(0), mMul.value, mAdd.slope(this), n);
        else
            constant_rule<type>(n);
    }

    // With 0 and 1 already sorted out by chooseBlockForm, constant_rule falls through to its full
    // multiply and add.
    template <int type>
    void next_ii(int n)
    {
        constant_rule<type>(n);
    }

    template <int type>
    void next_i0(int n)
    {
        times_vec<type>(out(0), in(0), mMul.value, n);
    }

    template <int type>
    void next_1a(int n)
    {
        plus_vec<type>(out(0), in(0), in(2), n);
    }

    // The multiplier of 1 is already settled, which leaves three cases per block: a ramped addend,
    // a resting addend of 0 where the input is only copied, and a constant addition.
    template <int type>
    void next_1k(int n)
    {
        if (mAdd.changed(this))
            plus_vec<type>(out(0), in(0), mAdd.slope(this), n);
        else if (mAdd.value == 0.f)
            copy_vec<type>(out(0), in(0), n);
        else
            plus_vec<type>(out(0), in(0), mAdd.value, n);
    }

    template <int type>
    void next_1i(int n)
    {
        plus_vec<type>(out(0), in(0), mAdd.value, n);
    }

    template <int type>
    void next_10(int n)
    {
        copy_vec<type>(out(0), in(0), n);
    }

    // The multiplier is held at 0, so the result is the addend block alone and input 0 is never
    // read.
    template <int type>
    void next_0a(int n)
    {
        copy_vec<type>(out(0), in(2), n);
    }

    // The output is just the control addend: a ramp across the block in which it moves, a constant
    // fill otherwise.
    template <int type>
    void next_0k(int n)
    {
        if (mAdd.changed(this))
            slope_vec<type>(out(0), mAdd.slope(this), n);
        else
            set_vec<type>(out(0), mAdd.value, n);
    }

    template <int type>
    void next_0i(int n)
    {
        set_vec<type>(out(0), mAdd.value, n);
    }

    template <int type>
    void next_00(int n)
    {
        set_vec<type>(out(0), 0.f, n);
    }
};

// ------------------------------------------------------------ Sum3 / Sum4

namespace env_mul_add_file {
namespace {

// Operands for the kit: blocks stay pointers, ramps become the kit's ramp.
inline const float* sumOperand(const float* p) { return p; }
inline float sumOperand(float v) { return v; }
// The unit's ramp and the kit's ramp are separate types with the same two parts, so start and step
// are carried over unchanged.
inline vkit::slope_argument sumOperand(SIMD_Unit::slope_argument r) { return vkit::slope_argument(r.start, r.step); }

} // namespace
} // namespace env_mul_add_file

// Shared by both sums: the block operation and the per-input choice between
// ramp and held value.
struct SumUnit : public SIMD_Unit {
    // (a + b) + c, or (a + b) + (c + d): the order every block form keeps.
    template <bool simd, typename... Args>
    static void sum_vec(float* out, const float* in, Args... args, int n)
    {
        // The kit takes an unsigned count. A negative n converted directly would become a huge
        // length (-1 would give 4294967295 with 32 bits), so anything below 1 becomes an empty
        // block.
        const unsigned count = n > 0 ? static_cast<unsigned>(n) : 0u;
        // Args stands before n in the parameter list, so the compiler cannot deduce it and each
        // caller spells the operand types out, as in sum_vec<simd, const float*, float>. The
        // operand after in belongs to the first of those types.
        if constexpr (simd)
            vkit::sum_vec<vkit::unrolled>(out, in, env_mul_add_file::sumOperand(args)..., count);
        else
            vkit::sum_vec<vkit::scalar>(out, in, env_mul_add_file::sumOperand(args)..., count);
    }

    // Hands the watched input on as its ramp when it moved, else as its held
    // value; the inputs are tested independently.
    template <int index, typename K>
    void watched(ControlRateInput<index>& input, K&& k)
    {
        // k is called exactly once, with either a ramp or a float. It must therefore accept both
        // types, which is why callers pass lambdas with an auto parameter and hand decltype of it
        // to sum_vec.
        if (input.changed(this))
            k(input.slope(this));
        else
            k(input.value);
    }

    // Constructors ask this before init or inRate, since both go by input index.
    bool fitsBlockForms(uint32 inputs) const
    {
        return mNumInputs >= inputs && mNumOutputs >= 1;
    }
};

// Input 0 is read as a block in all block forms, so only inputs 1 and 2 are watched. The form
// names spell the rates of inputs 0, 1 and 2 in that order.
struct Sum3 : public SumUnit {
    ControlRateInput<1> in1;
    ControlRateInput<2> in2;

    Sum3()
    {
        if (!fitsBlockForms(3)) {
            env_mul_add_file::failUnit(this);
            return;
        }
        in1.init(this);
        in2.init(this);
        if (mCalcRate != calc_FullRate) {
            set_calc_function<Sum3, &Sum3::next_scalar>();
            return;
        }
        const int r1 = inRate(1);
        const int r2 = inRate(2);
        if (inRate(0) == calc_DemandRate || r1 == calc_DemandRate) {
            env_mul_add_file::failUnit(this);
            return;
        }
        // The named pairs run from faster to slower rates. Whatever matches none of them lands in
        // next_aii: two scalar inputs, but also a pair such as control rate followed by full rate.
        if (r1 == calc_FullRate && r2 == calc_FullRate)
            install<&Sum3::next_aaa<true>, &Sum3::next_aaa<false>>();
        else if (r1 == calc_FullRate && r2 == calc_BufRate)
            install<&Sum3::next_aak<true>, &Sum3::next_aak<false>>();
        else if (r1 == calc_FullRate && r2 == calc_ScalarRate)
            install<&Sum3::next_aai<true>, &Sum3::next_aai<false>>();
        else if (r1 == calc_BufRate && r2 == calc_BufRate)
            install<&Sum3::next_akk<true>, &Sum3::next_akk<false>>();
        else if (r1 == calc_BufRate && r2 == calc_ScalarRate)
            install<&Sum3::next_aki<true>, &Sum3::next_aki<false>>();
        else
            install<&Sum3::next_aii<true>, &Sum3::next_aii<false>>();
    }

    // The first parameter is the form with simd true and the second the one with simd false; that
    // flag reaches sum_vec and picks the kit's unrolled or scalar loop.
    template <void (Sum3::*Vector)(int), void (Sum3::*Scalar)(int)>
    void install()
    {
        set_vector_calc_function<Sum3, Vector, Scalar>();
    }

    void next_scalar(int)
    {
        const float a = in0(0) + in0(1);
        out0(0) = a + in0(2);
    }

    template <bool simd>
    void next_aaa(int n)
    {
        sum_vec<simd, const float*, const float*>(out(0), in(0), in(1), in(2), n);
    }

    template <bool simd>
    void next_aak(int n)
    {
        watched(in2, [&](auto x2) { sum_vec<simd, const float*, decltype(x2)>(out(0), in(0), in(1), x2, n); });
    }

    template <bool simd>
    void next_aai(int n)
    {
        sum_vec<simd, const float*, float>(out(0), in(0), in(1), in0(2), n);
    }

    // The nesting covers four cases, each input being either ramped or held, and compiles one
    // sum_vec call for each. A moving input 1 does not force a ramp on a resting input 2.
    template <bool simd>
    void next_akk(int n)
    {
        watched(in1, [&](auto x1) {
            watched(in2, [&](auto x2) { sum_vec<simd, decltype(x1), decltype(x2)>(out(0), in(0), x1, x2, n); });
        });
    }

    template <bool simd>
    void next_aki(int n)
    {
        if (in1.changed(this))
            sum_vec<simd, slope_argument, float>(out(0), in(0), in1.slope(this), in2.value, n);
        else
            sum_vec<simd, float, float>(out(0), in(0), in1.value, in0(2), n);
    }

    // Also serves inputs out of rate order: each is followed block by block
    // through its first sample.
    template <bool simd>
    void next_aii(int n)
    {
        sum_vec<simd, float, float>(out(0), in(0), in0(1), in0(2), n);
    }
};

// Works like Sum3 with one more input, but accepts only rates that do not rise from input 1 to
// input 3.
struct Sum4 : public SumUnit {
    ControlRateInput<1> in1;
    ControlRateInput<2> in2;
    ControlRateInput<3> in3;

    Sum4()
    {
        if (!fitsBlockForms(4)) {
            env_mul_add_file::failUnit(this);
            return;
        }
        in1.init(this);
        in2.init(this);
        in3.init(this);
        if (mCalcRate != calc_FullRate) {
            set_calc_function<Sum4, &Sum4::next_scalar>();
            return;
        }
        // letter covers inputs 1 to 3 only, so input 0 needs this test of its own. A demand rate
        // on one of the others becomes '?', matches no pattern and reaches failUnit at the end of
        // the chain.
        if (inRate(0) == calc_DemandRate) {
            env_mul_add_file::failUnit(this);
            return;
        }
        // One letter per input 1..3, as the calc names spell them.
        auto letter = [this](int i) {
            switch (inRate(i)) {
            case calc_FullRate: return 'a';
            case calc_BufRate: return 'k';
            case calc_ScalarRate: return 'i';
            default: return '?';
            }
        };
        const char r1 = letter(1), r2 = letter(2), r3 = letter(3);
        // Ten patterns are accepted, all ordered a, then k, then i. An order such as k, a, i
        // matches none and the unit is refused, where Sum3 would fall back to next_aii.
        auto is = [&](char a, char b, char c) { return r1 == a && r2 == b && r3 == c; };
        if (is('a', 'a', 'a'))
            install<&Sum4::next_aaaa<true>, &Sum4::next_aaaa<false>>();
        else if (is('a', 'a', 'k'))
            install<&Sum4::next_aaak<true>, &Sum4::next_aaak<false>>();
        else if (is('a', 'a', 'i'))
            install<&Sum4::next_aaai<true>, &Sum4::next_aaai<false>>();
        else if (is('a', 'k', 'k'))
            install<&Sum4::next_aakk<true>, &Sum4::next_aakk<false>>();
        else if (is('a', 'k', 'i'))
            install<&Sum4::next_aaki<true>, &Sum4::next_aaki<false>>();
        else if (is('a', 'i', 'i'))
            install<&Sum4::next_aaii<true>, &Sum4::next_aaii<false>>();
        else if (is('k', 'k', 'k'))
            install<&Sum4::next_akkk<true>, &Sum4::next_akkk<false>>();
        else if (is('k', 'k', 'i'))
            install<&Sum4::next_akki<true>, &Sum4::next_akki<false>>();
        else if (is('k', 'i', 'i'))
            install<&Sum4::next_akii<true>, &Sum4::next_akii<false>>();
        else if (is('i', 'i', 'i'))
            install<&Sum4::next_aiii<true>, &Sum4::next_aiii<false>>();
        else
            env_mul_add_file::failUnit(this);
    }

    template <void (Sum4::*Vector)(int), void (Sum4::*Scalar)(int)>
    void install()
    {
        set_vector_calc_function<Sum4, Vector, Scalar>();
    }

    void next_scalar(int)
    {
        const float a = in0(0) + in0(1);
        const float b = a + in0(2);
        out0(0) = b + in0(3);
    }

    template <bool simd>
    void next_aaaa(int n)
    {
        sum_vec<simd, const float*, const float*, const float*>(out(0), in(0), in(1), in(2), in(3), n);
    }

    template <bool simd>
    void next_aaak(int n)
    {
        watched(in3, [&](auto x3) {
            sum_vec<simd, const float*, const float*, decltype(x3)>(out(0), in(0), in(1), in(2), x3, n);
        });
    }

    template <bool simd>
    void next_aaai(int n)
    {
        sum_vec<simd, const float*, const float*, float>(out(0), in(0), in(1), in(2), in3.value, n);
    }

    template <bool simd>
    void next_aakk(int n)
    {
        watched(in2, [&](auto x2) {
            watched(in3, [&](auto x3) {
                sum_vec<simd, const float*, decltype(x2), decltype(x3)>(out(0), in(0), in(1), x2, x3, n);
            });
        });
    }

    template <bool simd>
    void next_aaki(int n)
    {
        watched(in2, [&](auto x2) {
            sum_vec<simd, const float*, decltype(x2), float>(out(0), in(0), in(1), x2, in3.value, n);
        });
    }

    // (x0 + x1) + (c2 + c3): the two held values are added once.
    template <bool simd>
    void next_aaii(int n)
    {
        // Passing the pair as one operand keeps the grouping: the three-operand sum (x0 + x1) +
        // c23 equals the four-operand (x0 + x1) + (c2 + c3), with one addition less per sample.
        const float c23 = in2.value + in3.value;
        sum_vec<simd, const float*, float>(out(0), in(0), in(1), c23, n);
    }

    // Three watched inputs give eight combinations of ramp and held value, each with its own
    // sum_vec call; the choice is made once per block, outside the sample loop.
    template <bool simd>
    void next_akkk(int n)
    {
        watched(in1, [&](auto x1) {
            watched(in2, [&](auto x2) {
                watched(in3, [&](auto x3) {
                    sum_vec<simd, decltype(x1), decltype(x2), decltype(x3)>(out(0), in(0), x1, x2, x3, n);
                });
            });
        });
    }

    template <bool simd>
    void next_akki(int n)
    {
        watched(in1, [&](auto x1) {
            watched(in2, [&](auto x2) {
                sum_vec<simd, decltype(x1), decltype(x2), float>(out(0), in(0), x1, x2, in3.value, n);
            });
        });
    }

    template <bool simd>
    void next_akii(int n)
    {
        // Only input 1 is watched, so the held pair can be added before the choice between ramp
        // and value, and both outcomes share c23.
        const float c23 = in2.value + in3.value;
        watched(in1, [&](auto x1) { sum_vec<simd, decltype(x1), float>(out(0), in(0), x1, c23, n); });
    }

    template <bool simd>
    void next_aiii(int n)
    {
        const float c23 = in2.value + in3.value;
        sum_vec<simd, float, float>(out(0), in(0), in1.value, c23, n);
    }
};

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kMulAddInputs[] = {
    {"MulAdd", 3}, {"Sum3", 3}, {"Sum4", 4}
};

void MulAdd_Load(InterfaceTable* inTable)
{
    // Must come before the registrations, which pass ft on, and before any constructor that might
    // end in failUnit.
    env_mul_add_file::ft = inTable;
    registerUnit<MulAdd>(env_mul_add_file::ft, "MulAdd");
    registerUnit<Sum3>(env_mul_add_file::ft, "Sum3");
    registerUnit<Sum4>(env_mul_add_file::ft, "Sum4");
    DeclareUnitInputs(kMulAddInputs);
}
