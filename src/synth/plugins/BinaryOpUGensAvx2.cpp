// Eight-lane forms of the sum, difference, product, selection, comparison
// and two-sided clipping kernels, for processors with AVX2. Each lane makes
// the single-precision operations of the four-lane kernel at its position, in
// the same order, so results are the same bits; only the unchanged paths are
// widened, a changed control value goes to the four-lane kernel and its ramp.

#include "BinaryOpFormulas.h"
#include "BinaryOpKernels.h"

#include "QX_CpuFeatures.h"

#if QX_HAVE_AVX2_FORMS

#include <immintrin.h>

namespace {

typedef float V8 __attribute__((vector_size(32)));

enum Op { kPlus, kMinus, kTimes, kMax, kMin, kLt, kGt, kLe, kGe, kEq, kNe, kClip2 };
enum Width { kW16, kW64 };

QX_AVX2_FUNCTION inline V8 load8(const float* p)
{
    V8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

QX_AVX2_FUNCTION inline void store8(float* p, V8 v) { __builtin_memcpy(p, &v, sizeof v); }

QX_AVX2_FUNCTION inline V8 splat8(float x) { return V8{x, x, x, x, x, x, x, x}; }

// Exactly 1.0 where the predicate holds, +0.0 elsewhere.
template <int Predicate> QX_AVX2_FUNCTION inline V8 compare8(V8 x, V8 y)
{
    return _mm256_and_ps(_mm256_cmp_ps(x, y, Predicate), _mm256_set1_ps(1.f));
}

template <Op O> QX_AVX2_FUNCTION inline V8 apply8(V8 x, V8 y)
{
    // The processor's maximum and minimum give their second operand when the
    // comparison fails, so input 0 goes second: it wins ties and NaN.
    if constexpr (O == kPlus)
        return x + y;
    else if constexpr (O == kMinus)
        return x - y;
    else if constexpr (O == kTimes)
        return x * y;
    else if constexpr (O == kMax)
        return _mm256_max_ps(y, x);
    else if constexpr (O == kMin)
        return _mm256_min_ps(y, x);
    else if constexpr (O == kLt)
        return compare8<_CMP_LT_OQ>(x, y);
    else if constexpr (O == kGt)
        return compare8<_CMP_GT_OQ>(x, y);
    else if constexpr (O == kLe)
        return compare8<_CMP_LE_OQ>(x, y);
    else if constexpr (O == kGe)
        return compare8<_CMP_GE_OQ>(x, y);
    else if constexpr (O == kEq)
        return compare8<_CMP_EQ_OQ>(x, y);
    else if constexpr (O == kNe)
        return compare8<_CMP_NEQ_UQ>(x, y);
    else {
        // The negated bound is (+0) - b; the upper limit keeps a unless
        // a > b; the result keeps the limit only above the negated bound.
        const V8 negated = splat8(0.f) - y;
        const V8 upper = _mm256_min_ps(y, x);
        return _mm256_max_ps(upper, negated);
    }
}

// Which scalar kernels keep their scalar, as the four-lane family does.
template <Op O, bool Wide64> constexpr bool keepsScalar()
{
    if (O == kPlus || O == kMinus || O == kTimes)
        return !Wide64;
    return O == kGe || O == kEq || O == kNe || O == kClip2;
}

template <Width W> inline int countOf(int n) { return W == kW64 ? 64 : n; }

// Eight samples are read before the eight at the same positions are
// written, so an output block that is an input block gets the same results.
template <Op O, Width W> QX_AVX2_FUNCTION void blockAA(float* out, const float* a, const float* b, int n)
{
    for (int i = 0; i < countOf<W>(n); i += 8)
        store8(out + i, apply8<O>(load8(a + i), load8(b + i)));
}

template <Op O, Width W> QX_AVX2_FUNCTION void blockSA(float* out, float a, const float* b, int n)
{
    const V8 x = splat8(a);
    for (int i = 0; i < countOf<W>(n); i += 8)
        store8(out + i, apply8<O>(x, load8(b + i)));
}

template <Op O, Width W> QX_AVX2_FUNCTION void blockAS(float* out, const float* a, float b, int n)
{
    const V8 y = splat8(b);
    for (int i = 0; i < countOf<W>(n); i += 8)
        store8(out + i, apply8<O>(load8(a + i), y));
}

template <Width W> QX_AVX2_FUNCTION void copy8(float* out, const float* in, int n)
{
    for (int i = 0; i < countOf<W>(n); i += 8)
        store8(out + i, load8(in + i));
}

template <Width W> QX_AVX2_FUNCTION void zero8(float* out, int n)
{
    const V8 z = splat8(0.f);
    for (int i = 0; i < countOf<W>(n); i += 8)
        store8(out + i, z);
}

template <Op O, Width W> QX_AVX2_FUNCTION void kernAA(Unit* u, int n)
{
    blockAA<O, W>(u->mOutBuf[0], u->mInBuf[0], u->mInBuf[1], n);
}

template <Op O, Width W> QX_AVX2_FUNCTION void kernIA(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float a = u->mInBuf[0][0];
    blockSA<O, W>(u->mOutBuf[0], a, u->mInBuf[1], n);
    if constexpr (keepsScalar<O, W == kW64>())
        u->mPrevA = a;
}

template <Op O, Width W> QX_AVX2_FUNCTION void kernAI(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float b = u->mInBuf[1][0];
    blockAS<O, W>(u->mOutBuf[0], u->mInBuf[0], b, n);
    if constexpr (keepsScalar<O, W == kW64>())
        u->mPrevB = b;
}

// Unchanged control value: the fast paths of the four-lane sum, difference
// and product (a zero term copies, a zero factor silences, a unit factor
// copies); the other operators have none.
template <Op O, Width W> QX_AVX2_FUNCTION void kernAK(Unit* unit, int n, UnitCalcFunc inRamp)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float P = u->mPrevB;
    if (!(P == u->mInBuf[1][0])) {
        inRamp(unit, n);
        return;
    }
    float* out = u->mOutBuf[0];
    const float* a = u->mInBuf[0];
    if ((O == kPlus || O == kMinus) && P == 0.f)
        copy8<W>(out, a, n);
    else if (O == kTimes && P == 0.f)
        zero8<W>(out, n);
    else if (O == kTimes && P == 1.f)
        copy8<W>(out, a, n);
    else
        blockAS<O, W>(out, a, P, n);
}

template <Op O, Width W> QX_AVX2_FUNCTION void kernKA(Unit* unit, int n, UnitCalcFunc inRamp)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float P = u->mPrevA;
    if (!(P == u->mInBuf[0][0])) {
        inRamp(unit, n);
        return;
    }
    float* out = u->mOutBuf[0];
    const float* b = u->mInBuf[1];
    if (O == kPlus && P == 0.f)
        copy8<W>(out, b, n);
    else if (O == kTimes && P == 0.f)
        zero8<W>(out, n);
    else if (O == kTimes && P == 1.f)
        copy8<W>(out, b, n);
    else
        blockSA<O, W>(out, P, b, n);
}

#define QX_AVX2_WIDTH(stem, O, W, SUFFIX)                                                                         \
    void stem##_aa_avx2##SUFFIX(Unit* u, int n) { kernAA<O, W>(u, n); }                                         \
    void stem##_ia_avx2##SUFFIX(Unit* u, int n) { kernIA<O, W>(u, n); }                                         \
    void stem##_ai_avx2##SUFFIX(Unit* u, int n) { kernAI<O, W>(u, n); }                                         \
    void stem##_ak_avx2##SUFFIX(Unit* u, int n) { kernAK<O, W>(u, n, &stem##_ak_simd##SUFFIX); }                \
    void stem##_ka_avx2##SUFFIX(Unit* u, int n) { kernKA<O, W>(u, n, &stem##_ka_simd##SUFFIX); }
#define QX_AVX2_FAMILY(stem, O) QX_AVX2_WIDTH(stem, O, kW16, ) QX_AVX2_WIDTH(stem, O, kW64, _64)

QX_AVX2_FAMILY(add, kPlus)
QX_AVX2_FAMILY(sub, kMinus)
QX_AVX2_FAMILY(mul, kTimes)
QX_AVX2_FAMILY(max, kMax)
QX_AVX2_FAMILY(min, kMin)
QX_AVX2_FAMILY(lt, kLt)
QX_AVX2_FAMILY(gt, kGt)
QX_AVX2_FAMILY(le, kLe)
QX_AVX2_FAMILY(ge, kGe)
QX_AVX2_FAMILY(eq, kEq)
QX_AVX2_FAMILY(neq, kNe)
QX_AVX2_FAMILY(clip2, kClip2)

#undef QX_AVX2_FAMILY
#undef QX_AVX2_WIDTH

// Pair order of the tables: aa, ak, ka, ai, ia.
#define QX_AVX2_ROW(stem, SUFFIX)                                                                                 \
    {                                                                                                             \
        &stem##_aa_avx2##SUFFIX, &stem##_ak_avx2##SUFFIX, &stem##_ka_avx2##SUFFIX, &stem##_ai_avx2##SUFFIX,       \
            &stem##_ia_avx2##SUFFIX                                                                               \
    }

struct Tables {
    BinaryOpKernelRow simd[opNumBinarySelectors] = {};
    BinaryOpKernelRow simd64[opNumBinarySelectors] = {};

    constexpr Tables()
    {
        const auto both = [this](int op, BinaryOpKernelRow r16, BinaryOpKernelRow r64) {
            simd[op] = r16;
            simd64[op] = r64;
        };
        both(opAdd, QX_AVX2_ROW(add, ), QX_AVX2_ROW(add, _64));
        both(opSub, QX_AVX2_ROW(sub, ), QX_AVX2_ROW(sub, _64));
        both(opMul, QX_AVX2_ROW(mul, ), QX_AVX2_ROW(mul, _64));
        both(opMax, QX_AVX2_ROW(max, ), QX_AVX2_ROW(max, _64));
        both(opMin, QX_AVX2_ROW(min, ), QX_AVX2_ROW(min, _64));
        both(opLT, QX_AVX2_ROW(lt, ), QX_AVX2_ROW(lt, _64));
        both(opGT, QX_AVX2_ROW(gt, ), QX_AVX2_ROW(gt, _64));
        both(opLE, QX_AVX2_ROW(le, ), QX_AVX2_ROW(le, _64));
        both(opGE, QX_AVX2_ROW(ge, ), QX_AVX2_ROW(ge, _64));
        both(opEQ, QX_AVX2_ROW(eq, ), QX_AVX2_ROW(eq, _64));
        both(opNE, QX_AVX2_ROW(neq, ), QX_AVX2_ROW(neq, _64));
        both(opClip2, QX_AVX2_ROW(clip2, ), QX_AVX2_ROW(clip2, _64));
    }
};

#undef QX_AVX2_ROW

constexpr Tables kTables;

} // namespace

const BinaryOpKernelRow* BinaryOpAvx2Kernels() { return qx_cpu_has_avx2() ? kTables.simd : nullptr; }
const BinaryOpKernelRow* BinaryOpAvx2Kernels64() { return qx_cpu_has_avx2() ? kTables.simd64 : nullptr; }

#else

const BinaryOpKernelRow* BinaryOpAvx2Kernels() { return nullptr; }
const BinaryOpKernelRow* BinaryOpAvx2Kernels64() { return nullptr; }

#endif
