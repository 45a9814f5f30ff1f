// The interface table the spectral files share, and the allocator that puts
// FFT plans into the world's real-time pool.

#include "synth/units/fft/FftFamily.h"

namespace fft_ugens {

InterfaceTable* ft = nullptr;

void* QXWorld_Allocator_alloc(void* inWorld, size_t inSize)
{
    return ft->fRTAlloc(static_cast<World*>(inWorld), inSize);
}

void QXWorld_Allocator_free(void* inWorld, void* inPtr)
{
    ft->fRTFree(static_cast<World*>(inWorld), inPtr);
}

} // namespace fft_ugens
