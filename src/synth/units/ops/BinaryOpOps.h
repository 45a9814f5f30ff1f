#pragma once

// The binary operator unit's vector kernels, by operator index: one row per
// operator, one cell per input-rate pair in the order aa, ak, ka, ai, ia. A
// null cell has no kernel and is served by the plain loop of the pair.

#include "QX_Unit.h"

struct BinaryOpKernelRow {
    UnitCalcFunc pair[5];
};

// For block lengths that are a multiple of 16 other than 64, and for exactly 64.
const BinaryOpKernelRow* BinaryOpSimdKernels();
const BinaryOpKernelRow* BinaryOpSimd64Kernels();

// Eight-lane forms with the same results, for the same two widths: null where
// the processor lacks AVX2; a null cell falls back to the tables above.
const BinaryOpKernelRow* BinaryOpAvx2Kernels();
const BinaryOpKernelRow* BinaryOpAvx2Kernels64();
// Sixteen-lane forms of the same kernels: null where the processor lacks
// AVX-512; a null cell falls back to the eight-lane tables.
const BinaryOpKernelRow* BinaryOpAvx512Kernels();
const BinaryOpKernelRow* BinaryOpAvx512Kernels64();

// The kernels by name: operator, input-rate pair, then _simd (any multiple
// of 16) or _simd_64 (exactly 64).
#define QX_BINOP_KERNEL_DECL_PAIRS(stem, SUFFIX)                                                                  \
    void stem##_aa_simd##SUFFIX(Unit*, int);                                                                      \
    void stem##_ia_simd##SUFFIX(Unit*, int);                                                                      \
    void stem##_ai_simd##SUFFIX(Unit*, int);
#define QX_BINOP_KERNEL_DECL(stem, SUFFIX)                                                                        \
    QX_BINOP_KERNEL_DECL_PAIRS(stem, SUFFIX)                                                                      \
    void stem##_ak_simd##SUFFIX(Unit*, int);                                                                      \
    void stem##_ka_simd##SUFFIX(Unit*, int);
#define QX_BINOP_KERNEL_DECL_BOTH(stem) QX_BINOP_KERNEL_DECL(stem, ) QX_BINOP_KERNEL_DECL(stem, _64)

QX_BINOP_KERNEL_DECL_BOTH(add)
QX_BINOP_KERNEL_DECL_BOTH(sub)
QX_BINOP_KERNEL_DECL_BOTH(mul)
QX_BINOP_KERNEL_DECL_BOTH(eq)
QX_BINOP_KERNEL_DECL_BOTH(neq)
QX_BINOP_KERNEL_DECL_BOTH(ge)
QX_BINOP_KERNEL_DECL_BOTH(lt)
QX_BINOP_KERNEL_DECL_BOTH(gt)
QX_BINOP_KERNEL_DECL_BOTH(le)
QX_BINOP_KERNEL_DECL_BOTH(min)
QX_BINOP_KERNEL_DECL_BOTH(max)
QX_BINOP_KERNEL_DECL_BOTH(difsqr)
QX_BINOP_KERNEL_DECL_BOTH(sumsqr)
QX_BINOP_KERNEL_DECL_BOTH(sqrsum)
QX_BINOP_KERNEL_DECL_BOTH(sqrdif)
QX_BINOP_KERNEL_DECL_BOTH(clip2)
QX_BINOP_KERNEL_DECL(div, )
QX_BINOP_KERNEL_DECL(pow, )
QX_BINOP_KERNEL_DECL_PAIRS(ring1, )
QX_BINOP_KERNEL_DECL_PAIRS(ring1, _64)
QX_BINOP_KERNEL_DECL_PAIRS(ring2, )
QX_BINOP_KERNEL_DECL_PAIRS(ring2, _64)
QX_BINOP_KERNEL_DECL_PAIRS(ring3, )
QX_BINOP_KERNEL_DECL_PAIRS(ring3, _64)
QX_BINOP_KERNEL_DECL_PAIRS(ring4, )
QX_BINOP_KERNEL_DECL_PAIRS(ring4, _64)
void firstarg_aa_simd(Unit*, int);
void secondarg_aa_simd(Unit*, int);

#undef QX_BINOP_KERNEL_DECL_BOTH
#undef QX_BINOP_KERNEL_DECL
#undef QX_BINOP_KERNEL_DECL_PAIRS
