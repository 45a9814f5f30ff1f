// The sine tables shared by every unit family through the interface table.

#include "QX_InterfaceTable.h"

#include <cmath>

float gSine[kSineSize + 1];
float gInvSine[kSineSize + 1];
float gSineWavetable[2 * kSineSize];

namespace qx_sine_tables_file {
namespace {

// Zero-initialised before any dynamic initialiser runs, so a family's static
// initialiser that reaches the tables first still finds them filled.
bool gSineTablesReady = false;

bool nearZeroCrossing(uint32 i)
{
    return i <= 8 || (i >= 4088 && i <= 4104) || i >= 8184;
}

struct SineTablesAtStart {
    SineTablesAtStart() { InitializeSynthTables(); }
};
SineTablesAtStart gSineTablesAtStart;

} // namespace
} // namespace qx_sine_tables_file

void InitializeSynthTables()
{
    if (qx_sine_tables_file::gSineTablesReady)
        return;
    const double step = twopi / kSineSize;
    for (uint32 i = 0; i <= kSineSize; ++i) {
        gSine[i] = static_cast<float>(std::sin(i * step));
        gInvSine[i] = qx_sine_tables_file::nearZeroCrossing(i) ? 1e20f : static_cast<float>(1.0 / gSine[i]);
    }
    for (uint32 i = 0; i < kSineSize; ++i) {
        const float a = gSine[i];
        const float b = i + 1 < kSineSize ? gSine[i + 1] : gSine[0];
        gSineWavetable[2 * i] = 2.f * a - b;
        gSineWavetable[2 * i + 1] = b - a;
    }
    qx_sine_tables_file::gSineTablesReady = true;
}
