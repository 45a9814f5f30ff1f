// Eight-lane forms of the sum, difference and product kernels, for
// processors with AVX2. Each lane makes the one single-precision operation of
// the four-lane kernel at its position, so results are the same bits; only
// the unchanged paths are widened, a changed control value goes to the
// four-lane kernel and its ramp.

#include "BinaryOpFormulas.h"
#include "BinaryOpKernels.h"

#include "QX_CpuFeatures.h"

#if QX_HAVE_AVX2_FORMS

namespace {

typedef float V8 __attribute__((vector_size(32)));

enum Op { kPlus, kMinus, kTimes };
enum Width { kW16, kW64 };

QX_AVX2_FUNCTION inline V8 load8(const float* p)
{
    V8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

QX_AVX2_FUNCTION inline void store8(float* p, V8 v) { __builtin_memcpy(p, &v, sizeof v); }

QX_AVX2_FUNCTION inline V8 splat8(float x) { return V8{x, x, x, x, x, x, x, x}; }

template <Op O> QX_AVX2_FUNCTION inline V8 apply8(V8 x, V8 y)
{
    if constexpr (O == kPlus)
        return x + y;
    else if constexpr (O == kMinus)
        return x - y;
    else
        return x * y;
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

// The 16-sample forms keep their scalar; the unrolled ones do not.
template <Op O, Width W> QX_AVX2_FUNCTION void kernIA(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float a = u->mInBuf[0][0];
    blockSA<O, W>(u->mOutBuf[0], a, u->mInBuf[1], n);
    if constexpr (W == kW16)
        u->mPrevA = a;
}

template <Op O, Width W> QX_AVX2_FUNCTION void kernAI(Unit* unit, int n)
{
    BinaryOpUGen* u = static_cast<BinaryOpUGen*>(unit);
    const float b = u->mInBuf[1][0];
    blockAS<O, W>(u->mOutBuf[0], u->mInBuf[0], b, n);
    if constexpr (W == kW16)
        u->mPrevB = b;
}

// Unchanged control value: the fast paths of the four-lane kernels (a zero
// term copies, a zero factor silences, a unit factor copies).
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
    if (O != kTimes && P == 0.f)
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
        simd[opAdd] = QX_AVX2_ROW(add, );
        simd[opSub] = QX_AVX2_ROW(sub, );
        simd[opMul] = QX_AVX2_ROW(mul, );
        simd64[opAdd] = QX_AVX2_ROW(add, _64);
        simd64[opSub] = QX_AVX2_ROW(sub, _64);
        simd64[opMul] = QX_AVX2_ROW(mul, _64);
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
