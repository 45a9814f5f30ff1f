#pragma once

// The small effect families (physical models, reverbs, distortion) read their
// units through the shared accessors.

#include "synth/units/common/UnitAccess.h"

namespace effect_ugens {
using namespace unit_access;
} // namespace effect_ugens
