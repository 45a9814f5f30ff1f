// vkit: the header-only vector kit of the unit generators.
//
//   vec.h        vec4f, the four-lane float vector (SSE2 or plain fallback)
//   elements.h   element operations (vkit::ops::*, detail::clip2, signed_pow)
//   operands.h   operand kinds: buffer, scalar, slope_argument ramp
//   loops.h      loop forms scalar / unrolled / unrolled_64, apply_vec
//   block_ops.h  fill, copy, ramps, add, multiply, multiply-add, sums,
//                arithmetic, comparisons, min/max, clip2, power
//   pan.h        pan2_vec_simd
//   peak_rms.h   peak_rms_vec_simd
//
// Results are those of the plain single-precision loop, operation by
// operation; only ramps differ between the plain and the vector loop forms,
// each by its own fixed rule (operands.h).
#pragma once

#include "vkit/block_ops.h"
#include "vkit/elements.h"
#include "vkit/loops.h"
#include "vkit/operands.h"
#include "vkit/pan.h"
#include "vkit/peak_rms.h"
#include "vkit/vec.h"
