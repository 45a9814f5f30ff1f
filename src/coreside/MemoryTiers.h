// Tiered memory for the engine core's large blocks: the host heap's areas and
// the world's real-time pool come through here rather than straight from the
// system heap, so a platform with a scarce fast memory can steer them. The
// tiers are declared with the rest of what the world takes from the host.
#pragma once

#include "synth/server/QX_HostMemory.h"
