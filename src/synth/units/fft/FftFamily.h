#pragma once

// Shared pieces of the spectral units: the interface table every spectral
// file reaches the server through, the allocator that hands FFT plans the
// world's real-time pool, and the FFT units' state records.

#include "QX_PlugIn.h"
#include "synth/common/QX_fftlib.h"

namespace fft_ugens {

// Set once by FFT_UGens_Load for every spectral file.
extern InterfaceTable* ft;

void* QXWorld_Allocator_alloc(void* inWorld, size_t inSize);
void QXWorld_Allocator_free(void* inWorld, void* inPtr);

inline QXFFT_Allocator QXWorld_Allocator(World* inWorld)
{
    return QXFFT_Allocator{&QXWorld_Allocator_alloc, &QXWorld_Allocator_free, inWorld};
}

struct FFTBase : Unit {
    SndBuf* m_fftsndbuf;
    int m_pos;
    int m_fullbufsize;
    int m_audiosize;
    int m_log2n_full;
    int m_log2n_audio;
    uint32 m_fftbufnum;
    qxfft* m_qxfft;
    int m_hopsize;
    int m_shuntsize;
    int m_wintype;
    int m_numSamples;
};

struct FFT : FFTBase {
    float* m_inbuf;
};

struct IFFT : FFTBase {
    float* m_olabuf;
    int m_numSamples;
};

struct FFTTrigger : FFTBase {
    int m_numPeriods;
    int m_periodsRemain;
};

// The chain's failure form: no frame, ever.
void FFT_ClearUnitOutputs(Unit* inUnit, int inNumSamples);

void initFFT(InterfaceTable* inTable);
void initPV(InterfaceTable* inTable);
void initPartConv(InterfaceTable* inTable);

} // namespace fft_ugens
