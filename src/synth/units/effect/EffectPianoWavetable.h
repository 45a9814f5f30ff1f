// The piano voice reads its samples from a table the host loads from disk:
// the host hands it over here, and a table too short for the voice's
// keygroups is refused (the voice then stays silent).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" void corvantine_set_piano_wavetable(const int16_t* data, size_t count);
