// Partitioned convolution with a long impulse response whose partition
// spectra "PreparePartConv" wrote into a buffer. Each period of H = N/2
// samples runs one forward and one inverse transform in its frame block and
// spreads the multiplies of the later partitions over the spare blocks, so
// no block carries the whole response.

#include "synth/units/fft/FftFamily.h"

#include "QX_BufGen.h"
#include "QX_Graph.h"
#include "synth/server/QX_MsgIter.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include <cstring>

namespace fft_ugens {

namespace delay_convolution_file {
namespace {

// Convolves the input with a long response held as spectra of zero-padded partitions.
// PartConv_next gathers H input samples, transforms them, multiplies by partition 0, transforms
// back and overlap-adds into the output. The blocks in between multiply the same input spectrum by
// the later partitions, into a ring of accumulators that fall due in later periods. The
// constructor nulls its pointers and then checks and allocates step by step; any failure ends in
// stop, and the destructor releases what was made. PreparePartConv must have filled the buffer
// with the same N beforehand.
struct PartConv : Unit {
    int m_counter;
    uint32 m_specbufnumcheck;
    // Ring of m_fullsize floats, with one slot of N values for each partition.
    float* m_fd_accumulate;
    // Offset of the slot whose sum is due at the next frame block.
    int m_fd_accum_pos;
    int m_partitions;
    int m_fullsize;
    int m_fftsize;
    int m_nover2;
    int m_pos;
    // N floats of which just the first H take input. The upper half stays zero, the padding that
    // keeps the circular convolution from wrapping.
    float* m_inputbuf;
    float* m_spectrum;
    qxfft* m_qxfft;
    float* m_inputbuf2;
    float* m_spectrum2;
    qxfft* m_qxifft;
    // N floats: the first H are being played, the rest is the tail that overlaps the next period.
    float* m_output;
    int m_outputpos;
    // Borrowed from the buffer and never freed here; PartConv_next compares it with the buffer's
    // present data.
    float* m_irspectra;
    SndBuf* m_buf;
    int m_numamort;
    int m_spareblocks;
    int m_lastamort;
    // Spare blocks done in this period, or -1 until the first frame block has produced a spectrum.
    int m_amortcount;
    // Next partition to multiply. It restarts at 1 because the frame block does partition 0
    // itself.
    int m_partitionsdone;
    int m_blocksize;
};

float* rtFloats(World* w, int n) { return static_cast<float*>(ft->fRTAlloc(w, static_cast<size_t>(n) * sizeof(float))); }

// Silences the unit for good and marks it done. The constructor passes 1 for its single first
// sample, the calc function its whole block.
void stop(PartConv* u, int n)
{
    u->mCalcFunc = ft->fClearUnitOutputs;
    ft->fClearUnitOutputs(u, n);
    u->mDone = 1;
}

// A += R * X over one packed spectrum of N values.
void multiplyAccumulate(float* A, const float* R, const float* X, int N)
{
    // The first two values are separate real bins, so they are multiplied on their own and not as
    // a complex pair.
    A[0] = A[0] + R[0] * X[0];
    A[1] = A[1] + R[1] * X[1];
    for (int k = 1; k < N / 2; ++k) {
        const int r = 2 * k, m = 2 * k + 1;
        // Complex product of interleaved pairs: R = 1 + 2i and X = 3 + 4i add -5 to the real part
        // and 10 to the imaginary part.
        A[r] = A[r] + (R[r] * X[r] - R[m] * X[m]);
        A[m] = A[m] + (R[m] * X[r] + R[r] * X[m]);
    }
}

void PartConv_next(Unit* inUnit, int inNumSamples)
{
    auto* u = static_cast<PartConv*>(inUnit);
    // A freed or replaced spectra buffer is lost: the unit keeps no pointer
    // into memory that is no longer the one it was built on.
    if (!u->m_buf->data || u->m_buf->data != u->m_irspectra || u->m_buf->samples != u->m_fullsize) {
        ft->fPrint("PartConv Error: Spectral data buffer not allocated \n");
        stop(u, inNumSamples);
        return;
    }
    const int n = inNumSamples;
    const int N = u->m_fftsize, H = u->m_nover2;
    std::memcpy(u->m_inputbuf + u->m_pos, u->mInBuf[0], static_cast<size_t>(n) * sizeof(float));
    int p = u->m_pos + n;
    float* out = u->mOutBuf[0];
    if (p >= H) {
        ft->fQXfftDoFFT(u->m_qxfft);
        float* slot = u->m_fd_accumulate + u->m_fd_accum_pos;
        // Partition 0 cannot be spread out: its product belongs to the output that starts in this
        // very block. The slot already holds what the later partitions added in earlier periods.
        multiplyAccumulate(slot, u->m_irspectra, u->m_spectrum, N);
        std::memcpy(u->m_inputbuf2, slot, static_cast<size_t>(N) * sizeof(float));
        ft->fQXfftDoIFFT(u->m_qxifft);
        float* o = u->m_output;
        // Overlap-add: the old tail moves to the front, the upper half is cleared, and the N new
        // samples are added over both.
        std::memmove(o, o + H, static_cast<size_t>(H) * sizeof(float));
        std::memset(o + H, 0, static_cast<size_t>(H) * sizeof(float));
        for (int i = 0; i < N; ++i)
            o[i] += u->m_spectrum2[i];
        // Once played, the slot is cleared to serve again as the one furthest in the future.
        std::memset(slot, 0, static_cast<size_t>(N) * sizeof(float));
        u->m_amortcount = 0;
        u->m_partitionsdone = 1;
        u->m_fd_accum_pos = (u->m_fd_accum_pos + N) % u->m_fullsize;
        p = 0;
        // Output starts in the block that completes the H samples. With N = 2048 and blocks of 64,
        // the first input sample is heard 960 samples later.
        std::memcpy(out, o, static_cast<size_t>(n) * sizeof(float));
        u->m_outputpos = n;
    } else {
        if (u->m_amortcount >= 0) {
            // The last spare block takes the remainder, so that all partitions are in before the
            // next frame block.
            int c = u->m_amortcount == u->m_spareblocks - 1 ? u->m_lastamort : u->m_numamort;
            ++u->m_amortcount;
            // More calls per period than the counts foresee (a unit not at
            // audio rate) must not read past the prepared partitions.
            if (c > u->m_partitions - u->m_partitionsdone)
                c = u->m_partitions - u->m_partitionsdone;
            if (c < 0)
                c = 0;
            for (int j = u->m_partitionsdone; j < u->m_partitionsdone + c; ++j) {
                // Partition j is due j periods after its input, and the position has already moved
                // on by one, hence j - 1. With N = 8, four partitions and the position now at 8,
                // partition 1 goes to 8 and partition 3 to 24.
                const int at = (u->m_fd_accum_pos + (j - 1) * N) % u->m_fullsize;
                multiplyAccumulate(u->m_fd_accumulate + at, u->m_irspectra + j * N, u->m_spectrum, N);
            }
            u->m_partitionsdone += c;
        }
        // Before the first frame block this plays the zeroed output buffer. Calls that would run
        // past its N samples get silence.
        if (u->m_outputpos + n <= N) {
            std::memcpy(out, u->m_output + u->m_outputpos, static_cast<size_t>(n) * sizeof(float));
            u->m_outputpos += n;
        } else {
            std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
        }
    }
    u->m_pos = p;
}

// The forward and backward transforms of size N with their buffers, each
// made only once the one before it is there; false when any is missing.
bool makeTransforms(PartConv* u, int N)
{
    World* world = u->mWorld;
    QXFFT_Allocator alloc = QXWorld_Allocator(world);
    const bool sized = N >= static_cast<int>(kQXFFTMinSize) && N <= static_cast<int>(kQXFFTMaxSize);
    if (sized) {
        u->m_inputbuf = rtFloats(world, N);
        u->m_spectrum = rtFloats(world, N);
    }
    // A failed step leaves all later pointers null, so testing m_output alone covers the chain.
    // Whatever was made stays in the unit for the destructor.
    if (u->m_inputbuf && u->m_spectrum)
        u->m_qxfft = ft->fQXfftCreate(static_cast<size_t>(N), static_cast<size_t>(N), kRectWindow, u->m_inputbuf,
                                      u->m_spectrum, kForward, alloc);
    if (u->m_qxfft) {
        u->m_inputbuf2 = rtFloats(world, N);
        u->m_spectrum2 = rtFloats(world, N);
    }
    if (u->m_inputbuf2 && u->m_spectrum2)
        u->m_qxifft = ft->fQXfftCreate(static_cast<size_t>(N), static_cast<size_t>(N), kRectWindow, u->m_inputbuf2,
                                       u->m_spectrum2, kBackward, alloc);
    if (u->m_qxifft)
        u->m_output = rtFloats(world, N);
    return u->m_output != nullptr;
}

// Buffer b of the world, else of the synth's own after them; none past both.
SndBuf* bufferNumbered(PartConv* u, uint32 b)
{
    World* world = u->mWorld;
    SndBuf* buf = nullptr;
    if (b < world->mNumSndBufs) {
        buf = world->mSndBufs + b;
    } else {
        // Numbers past the world's buffers index the synth's local ones: with 1024 world buffers,
        // 1026 is local buffer 2. A negative number arrives here as a huge unsigned one and finds
        // no buffer.
        const int64_t i = static_cast<int64_t>(b) - static_cast<int64_t>(world->mNumSndBufs);
        if (i >= 0 && i < u->mParent->localBufNum)
            buf = u->mParent->mLocalSndBufs + i;
    }
    return buf;
}

void PartConv_Ctor(Unit* inUnit)
{
    auto* u = static_cast<PartConv*>(inUnit);
    // All owned pointers are nulled before the first return, so the destructor can tell what was
    // made.
    u->m_qxifft = u->m_qxfft = nullptr;
    u->m_fd_accumulate = u->m_output = u->m_spectrum2 = u->m_inputbuf2 = u->m_irspectra = nullptr;
    u->m_inputbuf = u->m_spectrum = nullptr;
    u->m_buf = nullptr;
    if (u->mNumInputs < 3 || u->mNumOutputs < 1) {
        stop(u, 1);
        return;
    }
    World* world = u->mWorld;
    // The size is read once, at construction; later changes of the input have no effect.
    const int N = static_cast<int>(u->mInBuf[1][0]);
    const int H = N >> 1;
    u->m_fftsize = N;
    u->m_nover2 = H;
    if (!makeTransforms(u, N)) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "PartConv_Ctor");
        stop(u, 1);
        return;
    }
    u->m_outputpos = 0;
    std::memset(u->m_output, 0, static_cast<size_t>(N) * sizeof(float));
    std::memset(u->m_inputbuf, 0, static_cast<size_t>(N) * sizeof(float));
    u->m_fd_accumulate = nullptr;
    u->m_pos = 0;

    const uint32 b = static_cast<uint32>(static_cast<int32>(u->mInBuf[2][0]));
    SndBuf* buf = bufferNumbered(u, b);
    if (!buf) {
        ft->fPrint("PartConv Error: Invalid Spectral data bufnum %d \n", static_cast<int>(b));
        stop(u, 1);
        return;
    }
    u->m_specbufnumcheck = b;
    u->m_buf = buf;
    if (!buf->data) {
        ft->fPrint("PartConv Error: Spectral data buffer not allocated \n");
        stop(u, 1);
        return;
    }
    u->m_irspectra = buf->data;
    u->m_fullsize = buf->samples;
    u->m_partitions = u->m_fullsize / N;
    // The buffer must hold whole spectra of N values, since its size alone gives the number of
    // partitions.
    if (u->m_fullsize % N != 0 || u->m_fullsize == 0) {
        ft->fPrint("PartConv Error: fftsize doesn't divide spectral data buffer size or spectral data buffer size is "
                   "zero\n");
        stop(u, 1);
        return;
    }
    const int B = u->mParent->mFullRate->mBufLength;
    u->m_blocksize = B;
    u->mOutBuf[0][0] = 0.f;
    // Whole blocks per half frame make the fill position land exactly on H, so no block straddles
    // two frames.
    if (H % B != 0) {
        ft->fPrint("PartConv Error: block size doesn't divide partition size\n");
        stop(u, 1);
        return;
    }
    // One block of each period does the transforms, and the others are spare: N = 2048 with blocks
    // of 64 gives 16 - 1 = 15.
    const int S = H / B - 1;
    u->m_spareblocks = S;
    if (S < 1) {
        ft->fPrint("PartConv Error: no spareblocks, amortisation not possible! \n");
        stop(u, 1);
        return;
    }
    const int P = u->m_partitions;
    u->m_amortcount = -1;
    u->m_partitionsdone = 1;
    // The P - 1 later partitions are shared out evenly, rounding down. For 40 partitions and 15
    // spare blocks, 14 blocks do 2 each and the last does 11, 39 in all.
    u->m_numamort = (P - 1) / S;
    u->m_lastamort = (P - 1) - u->m_numamort * (S - 1);
    u->m_fd_accumulate = rtFloats(world, u->m_fullsize);
    if (!u->m_fd_accumulate) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "PartConv_Ctor");
        stop(u, 1);
        return;
    }
    std::memset(u->m_fd_accumulate, 0, static_cast<size_t>(u->m_fullsize) * sizeof(float));
    u->m_fd_accum_pos = 0;
    u->mCalcFunc = &PartConv_next;
}

void PartConv_Dtor(Unit* inUnit)
{
    auto* u = static_cast<PartConv*>(inUnit);
    World* world = u->mWorld;
    // Frees only what the unit allocated; the spectra belong to the buffer.
    for (float* p : {u->m_inputbuf, u->m_inputbuf2, u->m_spectrum, u->m_spectrum2, u->m_output})
        ft->fRTFree(world, p);
    if (u->m_fd_accumulate)
        ft->fRTFree(world, u->m_fd_accumulate);
    QXFFT_Allocator alloc = QXWorld_Allocator(world);
    if (u->m_qxfft)
        ft->fQXfftDestroy(u->m_qxfft, alloc);
    if (u->m_qxifft)
        ft->fQXfftDestroy(u->m_qxifft, alloc);
}

void PreparePartConv(World* world, SndBuf* dest, qx_msg_iter* msg)
{
    // Arguments in order: source buffer number, then FFT size.
    const int32 s = msg->geti();
    const int32 N = msg->geti();
    // The size is checked before it divides anything.
    if (N < static_cast<int32>(kQXFFTMinSize) || N > static_cast<int32>(kQXFFTMaxSize) || (N & (N - 1)) != 0) {
        ft->fPrint("PreparePartConv: FFT size (%i) is not a power of two from 8 to 262144.\n", static_cast<int>(N));
        return;
    }
    const int32 H = N >> 1;
    // A source number out of range falls back to buffer 0.
    SndBuf* src = (s >= 0 && static_cast<uint32>(s) < world->mNumSndBufs) ? world->mSndBufs + s : world->mSndBufs;
    if (world->mNumSndBufs == 0 || !src->data || src->samples < 1)
        return; // no frames: no partitions
    const float* D = src->data;
    const int32 F = src->frames;
    // A partial last partition counts as a whole one: 2500 frames with H = 1024 give 3 partitions,
    // so 6144 values are needed at N = 2048.
    const int32 P = F / H + (F % H != 0 ? 1 : 0);
    const int64_t needed = static_cast<int64_t>(P) * N;
    if (!dest->data || static_cast<int64_t>(dest->samples) < needed) {
        ft->fPrint("PreparePartConv: destination holds %i values, %lli needed.\n",
                   dest->data ? static_cast<int>(dest->samples) : 0, static_cast<long long>(needed));
        return;
    }
    const float* srcEnd = D + src->samples;
    const float* dstEnd = dest->data + dest->samples;
    // Two ranges overlap exactly when each begins before the other ends. Spectra written into the
    // source would destroy samples that later partitions still have to read.
    if (dest->data < srcEnd && D < dstEnd) {
        ft->fPrint("PreparePartConv: destination is the source buffer.\n");
        return;
    }
    float* time = rtFloats(world, N);
    if (!time) {
        ft->fPrint("PreparePartConv: memory allocation failed.\n");
        return;
    }
    float* spectrum = rtFloats(world, N);
    if (!spectrum) {
        ft->fRTFree(world, time);
        ft->fPrint("PreparePartConv: memory allocation failed.\n");
        return;
    }
    QXFFT_Allocator alloc = QXWorld_Allocator(world);
    qxfft* plan = ft->fQXfftCreate(static_cast<size_t>(N), static_cast<size_t>(N), kRectWindow, time, spectrum,
                                   kForward, alloc);
    if (!plan) {
        ft->fRTFree(world, time);
        ft->fRTFree(world, spectrum);
        ft->fPrint("PreparePartConv: memory allocation failed.\n");
        return;
    }
    // Clears the upper half once for all partitions, as the loop rewrites just the first H values.
    std::memset(time, 0, static_cast<size_t>(N) * sizeof(float));
    for (int32 i = 0; i < P; ++i) {
        const int32 L = (i == P - 1 && F % H != 0) ? F % H : H;
        std::memcpy(time, D + static_cast<size_t>(i) * static_cast<size_t>(H), static_cast<size_t>(L) * sizeof(float));
        // A short last partition would otherwise keep samples of the one before it: of 2500
        // frames, the third partition has 452 and the other 572 places are zeroed.
        for (int32 k = L; k < H; ++k)
            time[k] = 0.f;
        ft->fQXfftDoFFT(plan);
        std::memcpy(dest->data + static_cast<size_t>(i) * static_cast<size_t>(N), spectrum,
                    static_cast<size_t>(N) * sizeof(float));
    }
    ft->fRTFree(world, time);
    ft->fRTFree(world, spectrum);
    ft->fQXfftDestroy(plan, alloc);
}

} // namespace
} // namespace delay_convolution_file

// The table pointer is stored first because the unit and the buffer generator reach the server
// through ft.
void initPartConv(InterfaceTable* inTable)
{
    ft = inTable;
    ft->fDefineUnit("PartConv", sizeof(delay_convolution_file::PartConv), &delay_convolution_file::PartConv_Ctor, &delay_convolution_file::PartConv_Dtor, kUnitDef_CantAliasInputsToOutputs);
    ft->fDefineBufGen("PreparePartConv", &delay_convolution_file::PreparePartConv);
}

} // namespace fft_ugens
