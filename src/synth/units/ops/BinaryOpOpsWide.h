#pragma once

// The wider forms of the sum, difference, product, selection, comparison and
// two-sided clipping kernels, written once for every lane width. Each lane
// makes the single-precision operations of the four-lane kernel at its
// position, in the same order, so results are the same bits; only the
// unchanged paths are widened, a changed control value goes to the four-lane
// kernel and its ramp.
//
// The including file compiles this for one instruction set: it defines
// QX_WIDE_TARGET (the function target attribute) and QX_WIDE_LANES (8 or 16)
// before the include. Everything here has internal linkage, so the same
// template compiled for two instruction sets never merges into one copy that
// a processor without the wider set could end up running.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/units/ops/BinaryOpOps.h"

#include <immintrin.h>

#include <cstdint>

#define QX_WIDE_INLINE inline __attribute__((always_inline))

namespace {

typedef float V8 __attribute__((vector_size(32)));
#if QX_WIDE_LANES == 16
typedef float V16 __attribute__((vector_size(64)));
#endif

enum Op { kPlus, kMinus, kTimes, kMax, kMin, kLt, kGt, kLe, kGe, kEq, kNe, kClip2, kCopy, kZero };
enum Width { kW16, kW64 };

template <class V> QX_WIDE_TARGET inline V loadV(const float* p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V> QX_WIDE_TARGET inline void storeV(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }

template <class V> QX_WIDE_TARGET inline V splatV(float x);
template <> QX_WIDE_TARGET inline V8 splatV<V8>(float x) { return _mm256_set1_ps(x); }
#if QX_WIDE_LANES == 16
template <> QX_WIDE_TARGET inline V16 splatV<V16>(float x) { return _mm512_set1_ps(x); }
#endif

// The processor's maximum and minimum give their second operand when the
// comparison fails, so input 0 goes second: it wins ties and NaN.
QX_WIDE_TARGET inline V8 maxSel(V8 x, V8 y) { return _mm256_max_ps(y, x); }
QX_WIDE_TARGET inline V8 minSel(V8 x, V8 y) { return _mm256_min_ps(y, x); }
// Exactly 1.0 where the predicate holds, +0.0 elsewhere.
template <int Predicate> QX_WIDE_TARGET inline V8 compareV(V8 x, V8 y)
{
    return _mm256_and_ps(_mm256_cmp_ps(x, y, Predicate), _mm256_set1_ps(1.f));
}

#if QX_WIDE_LANES == 16
// The zero-masked forms with every lane set are the plain instructions; the
// unmasked intrinsics trip a false uninitialised-value warning in GCC 12.
QX_WIDE_TARGET inline V16 maxSel(V16 x, V16 y) { return _mm512_maskz_max_ps(__mmask16(0xFFFF), y, x); }
QX_WIDE_TARGET inline V16 minSel(V16 x, V16 y) { return _mm512_maskz_min_ps(__mmask16(0xFFFF), y, x); }
template <int Predicate> QX_WIDE_TARGET inline V16 compareV(V16 x, V16 y)
{
    return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, y, Predicate), _mm512_set1_ps(1.f));
}
#endif

template <Op O, class V> QX_WIDE_TARGET inline V applyV(V x, V y)
{
    if constexpr (O == kPlus)
        return x + y;
    else if constexpr (O == kMinus)
        return x - y;
    else if constexpr (O == kTimes)
        return x * y;
    else if constexpr (O == kMax)
        return maxSel(x, y);
    else if constexpr (O == kMin)
        return minSel(x, y);
    else if constexpr (O == kLt)
        return compareV<_CMP_LT_OQ>(x, y);
    else if constexpr (O == kGt)
        return compareV<_CMP_GT_OQ>(x, y);
    else if constexpr (O == kLe)
        return compareV<_CMP_LE_OQ>(x, y);
    else if constexpr (O == kGe)
        return compareV<_CMP_GE_OQ>(x, y);
    else if constexpr (O == kEq)
        return compareV<_CMP_EQ_OQ>(x, y);
    else if constexpr (O == kNe)
        return compareV<_CMP_NEQ_UQ>(x, y);
    else if constexpr (O == kClip2) {
        // The negated bound is (+0) - b; the upper limit keeps a unless
        // a > b; the result keeps the limit only above the negated bound.
        const V negated = splatV<V>(0.f) - y;
        const V upper = minSel(x, y);
        return maxSel(negated, upper);
    } else if constexpr (O == kCopy)
        return x;
    else
        return splatV<V>(0.f);
}

// Operands: a buffer is loaded at each position, a scalar is the same value
// in every lane.
struct BufferOperand {
    const float* p;
    template <class V> QX_WIDE_TARGET V at(int i) const { return loadV<V>(p + i); }
};
struct ScalarOperand {
    float x;
    template <class V> QX_WIDE_TARGET V at(int) const { return splatV<V>(x); }
};

// Each group of lanes is read before the same positions are written, so an
// output block that is an input block gets the same results.
template <class V, Op O, class X, class Y>
QX_WIDE_TARGET QX_WIDE_INLINE void lanes(float* out, const X& x, const Y& y, int from, int to)
{
    constexpr int kLanes = int(sizeof(V) / sizeof(float));
    for (int i = from; i < to; i += kLanes)
        storeV(out + i, applyV<O>(x.template at<V>(i), y.template at<V>(i)));
}

// The blocks of a synth's wires all start at the same place within a cache
// line. Where that is halfway into a line, sixteen-lane accesses would each
// cross a line, so such a block is worked as eight lanes, whole lines of
// sixteen, and eight lanes again.
template <Op O, Width W, class X, class Y>
QX_WIDE_TARGET QX_WIDE_INLINE void block(float* out, const X& x, const Y& y, int n, const float* anchor)
{
    const int count = W == kW64 ? 64 : n;
#if QX_WIDE_LANES == 16
    if ((reinterpret_cast<uintptr_t>(anchor) & 63) == 32) {
        lanes<V8, O>(out, x, y, 0, 8);
        lanes<V16, O>(out, x, y, 8, count - 8);
        lanes<V8, O>(out, x, y, count - 8, count);
    } else {
        lanes<V16, O>(out, x, y, 0, count);
    }
#else
    (void)anchor;
    lanes<V8, O>(out, x, y, 0, count);
#endif
}

template <Op O, Width W> QX_WIDE_TARGET void kernAA(Unit* u, int n)
{
    const float* a = u->mInBuf[0];
    block<O, W>(u->mOutBuf[0], BufferOperand{a}, BufferOperand{u->mInBuf[1]}, n, a);
}

// Which scalar kernels keep their scalar, as the four-lane family does.
template <Op O, Width W> constexpr bool keepsScalar()
{
    if (O == kPlus || O == kMinus || O == kTimes)
        return W != kW64;
    return O == kGe || O == kEq || O == kNe || O == kClip2;
}

template <Op O, Width W> QX_WIDE_TARGET void kernIA(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float a = u->mInBuf[0][0];
    const float* b = u->mInBuf[1];
    block<O, W>(u->mOutBuf[0], ScalarOperand{a}, BufferOperand{b}, n, b);
    if constexpr (keepsScalar<O, W>())
        u->mPrevA = a;
}

template <Op O, Width W> QX_WIDE_TARGET void kernAI(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float b = u->mInBuf[1][0];
    const float* a = u->mInBuf[0];
    block<O, W>(u->mOutBuf[0], BufferOperand{a}, ScalarOperand{b}, n, a);
    if constexpr (keepsScalar<O, W>())
        u->mPrevB = b;
}

// Unchanged control value: the fast paths of the four-lane sum, difference
// and product (a zero term copies, a zero factor silences, a unit factor
// copies); the other operators have none. Subtraction has its copy only with
// the control value second.
template <Op O, Width W, bool ControlFirst>
QX_WIDE_TARGET QX_WIDE_INLINE void unchanged(float* out, const float* audio, float P, int n)
{
    const BufferOperand v{audio};
    const ScalarOperand s{P};
    // Laid out for the general value, as a level or an amplitude mostly is:
    // each fast path taken is a jump, and a jump costs about as much here as
    // the arithmetic.
    if ((O == kPlus || (O == kMinus && !ControlFirst)) && P == 0.f) [[unlikely]]
        block<kCopy, W>(out, v, s, n, audio);
    else if (O == kTimes && P == 0.f) [[unlikely]]
        block<kZero, W>(out, v, s, n, audio);
    else if (O == kTimes && P == 1.f) [[unlikely]]
        block<kCopy, W>(out, v, s, n, audio);
    else if constexpr (ControlFirst)
        block<O, W>(out, s, v, n, audio);
    else
        block<O, W>(out, v, s, n, audio);
}

template <Op O, Width W> QX_WIDE_TARGET void kernAK(Unit* unit, int n, UnitCalcFunc inRamp)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float P = u->mPrevB;
    if (!(P == u->mInBuf[1][0])) [[unlikely]] {
        inRamp(unit, n);
        return;
    }
    unchanged<O, W, false>(u->mOutBuf[0], u->mInBuf[0], P, n);
}

template <Op O, Width W> QX_WIDE_TARGET void kernKA(Unit* unit, int n, UnitCalcFunc inRamp)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float P = u->mPrevA;
    if (!(P == u->mInBuf[0][0])) [[unlikely]] {
        inRamp(unit, n);
        return;
    }
    unchanged<O, W, true>(u->mOutBuf[0], u->mInBuf[1], P, n);
}

// The calc functions carry the kernels' instruction set, so that each kernel
// is compiled into its function rather than reached by a further jump.
#define QX_WIDE_WIDTH(stem, O, W, SUFFIX)                                                                         \
    QX_WIDE_TARGET void stem##_aa_wide##SUFFIX(Unit* u, int n) { kernAA<O, W>(u, n); }                            \
    QX_WIDE_TARGET void stem##_ia_wide##SUFFIX(Unit* u, int n) { kernIA<O, W>(u, n); }                            \
    QX_WIDE_TARGET void stem##_ai_wide##SUFFIX(Unit* u, int n) { kernAI<O, W>(u, n); }                            \
    QX_WIDE_TARGET void stem##_ak_wide##SUFFIX(Unit* u, int n) { kernAK<O, W>(u, n, &stem##_ak_simd##SUFFIX); }   \
    QX_WIDE_TARGET void stem##_ka_wide##SUFFIX(Unit* u, int n) { kernKA<O, W>(u, n, &stem##_ka_simd##SUFFIX); }
#define QX_WIDE_FAMILY(stem, O) QX_WIDE_WIDTH(stem, O, kW16, ) QX_WIDE_WIDTH(stem, O, kW64, _64)

QX_WIDE_FAMILY(add, kPlus)
QX_WIDE_FAMILY(sub, kMinus)
QX_WIDE_FAMILY(mul, kTimes)
QX_WIDE_FAMILY(max, kMax)
QX_WIDE_FAMILY(min, kMin)
QX_WIDE_FAMILY(lt, kLt)
QX_WIDE_FAMILY(gt, kGt)
QX_WIDE_FAMILY(le, kLe)
QX_WIDE_FAMILY(ge, kGe)
QX_WIDE_FAMILY(eq, kEq)
QX_WIDE_FAMILY(neq, kNe)
QX_WIDE_FAMILY(clip2, kClip2)

#undef QX_WIDE_FAMILY
#undef QX_WIDE_WIDTH

// Pair order of the tables: aa, ak, ka, ai, ia.
#define QX_WIDE_ROW(stem, SUFFIX)                                                                                 \
    {                                                                                                             \
        &stem##_aa_wide##SUFFIX, &stem##_ak_wide##SUFFIX, &stem##_ka_wide##SUFFIX, &stem##_ai_wide##SUFFIX,       \
            &stem##_ia_wide##SUFFIX                                                                               \
    }

struct WideTables {
    BinaryOpKernelRow simd[opNumBinarySelectors] = {};
    BinaryOpKernelRow simd64[opNumBinarySelectors] = {};

    constexpr WideTables()
    {
        const auto both = [this](int op, BinaryOpKernelRow r16, BinaryOpKernelRow r64) {
            simd[op] = r16;
            simd64[op] = r64;
        };
        both(opAdd, QX_WIDE_ROW(add, ), QX_WIDE_ROW(add, _64));
        both(opSub, QX_WIDE_ROW(sub, ), QX_WIDE_ROW(sub, _64));
        both(opMul, QX_WIDE_ROW(mul, ), QX_WIDE_ROW(mul, _64));
        both(opMax, QX_WIDE_ROW(max, ), QX_WIDE_ROW(max, _64));
        both(opMin, QX_WIDE_ROW(min, ), QX_WIDE_ROW(min, _64));
        both(opLT, QX_WIDE_ROW(lt, ), QX_WIDE_ROW(lt, _64));
        both(opGT, QX_WIDE_ROW(gt, ), QX_WIDE_ROW(gt, _64));
        both(opLE, QX_WIDE_ROW(le, ), QX_WIDE_ROW(le, _64));
        both(opGE, QX_WIDE_ROW(ge, ), QX_WIDE_ROW(ge, _64));
        both(opEQ, QX_WIDE_ROW(eq, ), QX_WIDE_ROW(eq, _64));
        both(opNE, QX_WIDE_ROW(neq, ), QX_WIDE_ROW(neq, _64));
        both(opClip2, QX_WIDE_ROW(clip2, ), QX_WIDE_ROW(clip2, _64));
    }
};

#undef QX_WIDE_ROW
#undef QX_WIDE_INLINE

constexpr WideTables kWideTables;

} // namespace
