// Unity: alone — it instantiates BinaryOpOpsWide.h for one target through
// QX_WIDE_TARGET and QX_WIDE_LANES; in a unit with its AVX2 sibling the
// header (included once) would give both files the same lane width.

// Sixteen-lane forms of the binary operator kernels, for processors with
// AVX-512: a block of 64 samples is four vectors in and one out per line.

#include "synth/units/ops/BinaryOpOps.h"

#include "synth/units/common/VectorForms.h"

#if QX_HAVE_AVX2_FORMS

#define QX_WIDE_TARGET QX_AVX512_FUNCTION
#define QX_WIDE_LANES 16
#include "synth/units/ops/BinaryOpOpsWide.h"

const BinaryOpKernelRow* BinaryOpAvx512Kernels() { return vector_forms::cpuHas(vector_forms::CpuFlag::avx512) ? kWideTables.simd : nullptr; }
const BinaryOpKernelRow* BinaryOpAvx512Kernels64() { return vector_forms::cpuHas(vector_forms::CpuFlag::avx512) ? kWideTables.simd64 : nullptr; }

#else

const BinaryOpKernelRow* BinaryOpAvx512Kernels() { return nullptr; }
const BinaryOpKernelRow* BinaryOpAvx512Kernels64() { return nullptr; }

#endif
