#pragma once

#include "QX_Types.h"

struct sf_private_tag;
typedef struct sf_private_tag SNDFILE;

// One sample buffer as units see it.
struct SndBuf {
    double samplerate;
    double sampledur; // 1 / samplerate
    float* data;      // interleaved frames; null when empty
    int32 channels;
    int32 samples;    // frames * channels
    int32 frames;
    int32 mask;       // largest power of two not above samples, minus 1
    int32 mask1;      // mask - 1
    int32 coord;      // spectral frame form; written and read only by spectral units
    SNDFILE* sndfile; // open file of a streaming buffer, or null
};

// Per-buffer change counters between the buffer commands and readers that
// copy a buffer out.
struct SndBufUpdates {
    int32 reads;
    int32 writes;
};
