#pragma once

// The FFT layer shared by every spectral unit: a windowed real FFT of a power
// of two from 8 to 262144 in the packed frame layout
//   [0] dc, [1] nyquist, [2k] Re X_k, [2k+1] Im X_k   (k = 1 .. N/2 - 1)
// with X_k = sum x_n e^(-2 pi i k n / N) forward and 1/N scaling backward.
//
// Every table and every transform plan is made once by InitializeFFTTables,
// before any world runs. Creating a plan afterwards only takes its block from
// the caller's allocator, so units may create, run and destroy plans on the
// audio thread without planning or touching the general heap.

#include "QX_Types.h"

#include <cstddef>

enum QXFFT_WindowFunction : int16 { kRectWindow = -1, kSineWindow = 0, kHannWindow = 1 };
enum QXFFT_Direction { kBackward = 0, kForward = 1 };

enum { coord_None = 0, coord_Complex = 1, coord_Polar = 2 };

struct QXFFT_Allocator {
    void* (*mAlloc)(void* inUser, size_t inSize);
    void (*mFree)(void* inUser, void* inPtr);
    void* mUser;
};

struct qxfft {
    uint32 nfull;
    uint32 nwin;
    uint32 log2nfull;
    uint32 log2nwin;
    int16 wintype;
    float* indata;
    float* outdata;
    float* trbuf;
    float scalefac;
};

struct QXComplex {
    float real, imag;
};
struct QXPolar {
    float mag, phase;
};
struct QXComplexBuf {
    float dc, nyq;
    QXComplex bin[1];
};
struct QXPolarBuf {
    float dc, nyq;
    QXPolar bin[1];
};

constexpr uint32 kQXFFTMinSize = 8;
constexpr uint32 kQXFFTMaxSize = 262144;
constexpr uint32 kQXFFTMaxLog2 = 18;

void InitializeFFTTables();

qxfft* qxfft_create(size_t inFullSize, size_t inWinSize, int inWinType, float* inData, float* outData,
                    int inDirection, QXFFT_Allocator& inAlloc);
void qxfft_dofft(qxfft* inPlan);
void qxfft_doifft(qxfft* inPlan);
void qxfft_destroy(qxfft* inPlan, QXFFT_Allocator& inAlloc);

// The window table of a kind (sine or Hann) and log2 size, or null.
const float* qxfft_window(int inWinType, uint32 inLog2Size);
