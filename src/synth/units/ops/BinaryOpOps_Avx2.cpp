// Unity: alone — it instantiates BinaryOpOpsWide.h for one target through
// QX_WIDE_TARGET and QX_WIDE_LANES; in a unit with its AVX-512 sibling the
// header (included once) would give both files the same lane width.

// Eight-lane forms of the binary operator kernels, for processors with AVX2.

#include "synth/units/ops/BinaryOpOps.h"

#include "synth/units/common/VectorForms.h"

#if QX_HAVE_AVX2_FORMS

#define QX_WIDE_TARGET QX_AVX2_FUNCTION
#define QX_WIDE_LANES 8
#include "synth/units/ops/BinaryOpOpsWide.h"

const BinaryOpKernelRow* BinaryOpAvx2Kernels() { return vector_forms::cpuHas(vector_forms::CpuFlag::avx2) ? kWideTables.simd : nullptr; }
const BinaryOpKernelRow* BinaryOpAvx2Kernels64() { return vector_forms::cpuHas(vector_forms::CpuFlag::avx2) ? kWideTables.simd64 : nullptr; }

#else

const BinaryOpKernelRow* BinaryOpAvx2Kernels() { return nullptr; }
const BinaryOpKernelRow* BinaryOpAvx2Kernels64() { return nullptr; }

#endif
