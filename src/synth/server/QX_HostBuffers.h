// The host's install of caller-owned sample memory as a buffer, which the
// pointer-allocation command shares with the host's sample loader. The host
// defines it (WorldAccess.cpp).
#pragma once

struct World;

// Installs caller-owned sample data (host heap memory) as buffer bufnum; the
// world keeps the pointer and frees nothing. With guard samples the data
// begins 3 frames after `data`. 0 on success, -1 (logged) on bad arguments.
int buffer_set_data(World* world, int bufnum, float* data, int numFrames, int numChannels,
                    double sampleRate, bool hasGuardSamples);
