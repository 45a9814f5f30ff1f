// FFT, IFFT and FFTTrigger: signals into packed frames held in sample
// buffers, frames back into signals by overlap-add, and a frame clock for
// frames written by other means.

#include "synth/units/fft/FftFamily.h"
#include "synth/server/QX_UnitDef.h"

#include "QX_FloatToInt.h"
#include "synth/server/QX_Library.h"

#include <cmath>
#include <cstring>

namespace fft_ugens {

namespace fft_transform_file {
namespace {

// sin(2 pi j / 8192) for the polar-to-complex conversion.
struct SineTable {
    // One full sine cycle in 8192 steps. Cosine comes from the same table, read 2048 entries (a
    // quarter cycle) further on, with the index masked by 8191 so that it wraps.
    float v[8193];
    SineTable()
    {
        for (int j = 0; j <= 8192; ++j)
            v[j] = static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(j) / 8192.0));
    }
};
const SineTable gSine;

inline float in0(const Unit* u, int i) { return u->mInBuf[i][0]; }
inline int32 trunc32(float x) { return qx_float_to_int32(x); }

int ceilLog2(int n)
{
    // Smallest k with 2^k >= n: 8 gives 3, 9 gives 4, and 1 or less gives 0.
    int k = 0;
    while ((1 << k) < n && k < 31)
        ++k;
    return k;
}

// n & (n - 1) clears the lowest set bit, so 8 & 7 is 0 while 12 & 11 leaves 8. Zero would pass
// that test alone, hence n > 0.
bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

int windowKind(float inValue)
{
    // Only the sign of the converted number matters, so 2 selects the Hann window just as 1 does.
    const int k = trunc32(inValue);
    return k < 0 ? kRectWindow : (k == 0 ? kSineWindow : kHannWindow);
}

// World buffer n, else the synth's claimed local buffer n - mNumSndBufs;
// any other number, negative ones included, finds nothing.
SndBuf* constructionBuffer(Unit* u, int32 n)
{
    World* world = u->mWorld;
    if (n >= 0 && static_cast<uint32>(n) < world->mNumSndBufs)
        return world->mSndBufs + n;
    // Widened to 64 bits so the difference stays signed. With 1024 world buffers, 1026 becomes
    // local index 2, and -1 becomes -1025, which the range test refuses.
    const int64_t i = static_cast<int64_t>(n) - static_cast<int64_t>(world->mNumSndBufs);
    if (u->mParent && i >= 0 && i < u->mParent->localBufNum)
        return u->mParent->mLocalSndBufs + i;
    return nullptr;
}

// A definition may give a unit fewer inputs than its kind reads.
bool wired(const Unit* u, uint32 inInputs)
{
    return u->mNumInputs >= inInputs && u->mNumOutputs >= 1;
}

// Shared first stage of FFT_Ctor and IFFT_Ctor, which pass the index of their own window size
// input. On false some fields may still be unset, so the caller must install a calc function that
// uses none of them.
bool FFTBase_Ctor(FFTBase* u, int inWinSizeInput)
{
    World* world = u->mWorld;
    const int32 n = trunc32(in0(u, 0));
    SndBuf* buf = constructionBuffer(u, n);
    if (!buf) {
        if (world->mVerbosity >= 0)
            ft->fPrint("FFTBase_Ctor error: invalid buffer number: %i.\n", n);
        return false;
    }
    if (!buf->data) {
        if (world->mVerbosity >= 0)
            ft->fPrint("FFTBase_Ctor error: Buffer %i not initialised.\n", n);
        return false;
    }
    u->m_fftbufnum = static_cast<uint32>(n);
    u->m_fftsndbuf = buf;
    u->m_fullbufsize = buf->samples;
    const int w = trunc32(in0(u, inWinSizeInput));
    // Zero or a negative size means the whole buffer, and larger sizes are clamped to it. For a
    // 1024-sample buffer, 0 and 2048 both give 1024, while 512 stays 512.
    u->m_audiosize = w >= 1 ? (w < buf->samples ? w : buf->samples) : buf->samples;
    u->m_log2n_full = ceilLog2(u->m_fullbufsize);
    u->m_log2n_audio = ceilLog2(u->m_audiosize);
    if (!isPowerOfTwo(u->m_fullbufsize)) {
        ft->fPrint("FFTBase_Ctor error: buffer size (%i) not a power of two.\n", u->m_fullbufsize);
        return false;
    }
    // A frame above the layer's largest size has no plan; it gets its own
    // message rather than the memory one.
    if (static_cast<uint32>(u->m_fullbufsize) > kQXFFTMaxSize) {
        ft->fPrint("FFTBase_Ctor error: buffer size (%i) above the largest FFT size (%i).\n", u->m_fullbufsize,
                   static_cast<int>(kQXFFTMaxSize));
        return false;
    }
    if (!isPowerOfTwo(u->m_audiosize)) {
        ft->fPrint("FFTBase_Ctor error: audio frame size (%i) not a power of two.\n", u->m_audiosize);
        return false;
    }
    const int b = u->mParent->mFullRate->mBufLength;
    // The calc functions move through the window in whole blocks and rely on landing exactly on
    // its end. With a block of 64, a window of 512 passes and one of 32 is refused.
    if (u->m_audiosize < 8 || u->m_audiosize % b != 0) {
        ft->fPrint("FFTBase_Ctor error: audio frame size (%i) not a multiple of the block size (%i).\n",
                   u->m_audiosize, b);
        return false;
    }
    u->m_pos = 0;
    // FFT_Ctor leaves this number on the output after a successful construction; IFFT_Ctor
    // overwrites it with silence.
    u->mOutBuf[0][0] = in0(u, 0);
    return true;
}

// The buffer still holds a frame of the size the plan was made for.
bool frameUsable(const FFTBase* u)
{
    return u->m_fftsndbuf->data && u->m_fftsndbuf->samples == u->m_fullbufsize;
}

// m_inbuf holds m_shuntsize older samples followed by room for m_hopsize new ones. Each call
// appends m_numSamples, and the call that completes the hop runs the transform. With a window of
// 1024, a hop of 0.5 and audio blocks of 64, that is every eighth call; the others output -1.
void FFT_next(Unit* inUnit, int)
{
    auto* u = static_cast<FFT*>(inUnit);
    const float* input = u->mInBuf[1];
    float* dst = u->m_inbuf + u->m_shuntsize + u->m_pos;
    std::memcpy(dst, input, static_cast<size_t>(u->m_numSamples) * sizeof(float));
    u->m_pos += u->m_numSamples;
    // Testing for equality is enough because m_hopsize is a multiple of the block size and
    // m_numSamples is either the block size or 1, so m_pos cannot step over it.
    if (u->m_pos != u->m_hopsize) {
        u->mOutBuf[0][0] = -1.f;
        return;
    }
    u->m_pos = 0;
    if (!frameUsable(u)) {
        u->mOutBuf[0][0] = -1.f;
        return;
    }
    if (in0(u, 4) > 0.f) {
        // The buffer may have been replaced since the last frame: write into its current memory.
        u->m_qxfft->outdata = u->m_fftsndbuf->data;
        ft->fQXfftDoFFT(u->m_qxfft);
        // Later readers of the buffer go by this mark; IFFT_next converts only frames marked
        // polar.
        u->m_fftsndbuf->coord = coord_Complex;
        u->mOutBuf[0][0] = static_cast<float>(u->m_fftbufnum);
    } else {
        u->mOutBuf[0][0] = -1.f;
    }
    // The shift also happens when input 4 has switched the transform off, so the history is
    // current when it is switched on again. The regions overlap when the hop is under half the
    // window (768 samples moved down by 256, for example), so memcpy would not do.
    std::memmove(u->m_inbuf, u->m_inbuf + u->m_hopsize, static_cast<size_t>(u->m_shuntsize) * sizeof(float));
}

void FFT_Ctor(FFT* u)
{
    if (!wired(u, 6)) {
        u->mCalcFunc = &FFT_ClearUnitOutputs;
        if (u->mNumOutputs >= 1)
            u->mOutBuf[0][0] = -1.f;
        u->m_inbuf = nullptr;
        u->m_qxfft = nullptr;
        u->mDone = 1;
        return;
    }
    u->m_wintype = windowKind(in0(u, 3));
    // Both pointers must be null before FFTBase_Ctor can fail, because FFT_Dtor releases whatever
    // is not null.
    u->m_inbuf = nullptr;
    u->m_qxfft = nullptr;
    if (!FFTBase_Ctor(u, 5)) {
        u->mCalcFunc = &FFT_ClearUnitOutputs;
        u->mOutBuf[0][0] = -1.f;
        return;
    }
    float hop = in0(u, 2);
    // Written as a negated test so that NaN, like a negative hop, falls back to a whole window. A
    // hop of 0 passes here and is raised to one block below.
    if (!(hop >= 0.f))
        hop = 1.f;
    if (hop > 1.f)
        hop = 1.f;
    const int b = u->mParent->mFullRate->mBufLength;
    int hopsize = static_cast<int>(static_cast<float>(u->m_audiosize) * hop);
    if (hopsize < b) {
        ft->fPrint("FFT_Ctor: hopsize smaller than QX's block size (%i) - automatically corrected.\n", b);
        hopsize = b;
    } else if (hopsize % b != 0) {
        ft->fPrint("FFT_Ctor: hopsize (%i) not an exact multiple of QX's block size (%i) - automatically "
                   "corrected.\n",
                   hopsize, b);
        // Rounds down to whole blocks: a window of 1024 with a hop of 0.3 gives 307, which becomes
        // 256 with blocks of 64 and leaves a shunt of 768.
        hopsize = (hopsize / b) * b;
    }
    u->m_hopsize = hopsize;
    u->m_shuntsize = u->m_audiosize - hopsize;

    u->m_inbuf = static_cast<float*>(ft->fRTAlloc(u->mWorld, static_cast<size_t>(u->m_audiosize) * sizeof(float)));
    if (u->m_inbuf) {
        QXFFT_Allocator alloc = QXWorld_Allocator(u->mWorld);
        u->m_qxfft = ft->fQXfftCreate(static_cast<size_t>(u->m_fullbufsize), static_cast<size_t>(u->m_audiosize),
                                      u->m_wintype, u->m_inbuf, u->m_fftsndbuf->data, kForward, alloc);
    }
    // If only the plan failed, m_inbuf stays set and is left for FFT_Dtor to free.
    if (!u->m_inbuf || !u->m_qxfft) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "FFT_Ctor");
        u->mCalcFunc = &FFT_ClearUnitOutputs;
        u->mOutBuf[0][0] = -1.f;
        u->mDone = 1;
        return;
    }
    // The first frame's older part is therefore silence: at a hop of 0.5 and a window of 1024, 512
    // zeros come before the first 512 input samples.
    std::memset(u->m_inbuf, 0, static_cast<size_t>(u->m_audiosize) * sizeof(float));
    // A slower input delivers one sample per call, so a hop then takes m_hopsize calls instead of
    // m_hopsize / b.
    u->m_numSamples = u->mInput[1]->mCalcRate == calc_FullRate ? b : 1;
    u->mCalcFunc = &FFT_next;
}

void FFT_Dtor(FFT* u)
{
    if (u->m_qxfft) {
        QXFFT_Allocator alloc = QXWorld_Allocator(u->mWorld);
        ft->fQXfftDestroy(u->m_qxfft, alloc);
    }
    if (u->m_inbuf)
        ft->fRTFree(u->mWorld, u->m_inbuf);
}

// Converts in place, each magnitude and phase pair becoming the real and imaginary pair in the
// same memory. Two of the buffer's floats belong to no pair, so 1024 samples hold 511 bins.
void polarToComplex(SndBuf* buf)
{
    QXPolarBuf* p = reinterpret_cast<QXPolarBuf*>(buf->data);
    const int numbins = (buf->samples - 2) >> 1;
    for (int k = 0; k < numbins; ++k) {
        const float mag = p->bin[k].mag;
        // The factor is 8192 / (2 pi), table steps per radian. A phase of pi/2 gives index 2048,
        // where the sine is 1; -pi/2 gives -2048, which the mask wraps to 6144, where it is -1.
        // Both mag and this index must be read before c->real overwrites the pair.
        const int32 j = static_cast<int32>(static_cast<double>(p->bin[k].phase) * 1303.7972938088067) & 8191;
        QXComplex* c = reinterpret_cast<QXComplex*>(&p->bin[k]);
        c->real = mag * gSine.v[(j + 2048) & 8191];
        c->imag = mag * gSine.v[j];
    }
    buf->coord = coord_Complex;
}

// m_pos counts the samples of m_olabuf already played. A new frame drops those, adds its start to
// the unplayed rest and supplies the remainder itself. The frame input serves only as a signal
// here, since the buffer was chosen at construction.
void IFFT_next(Unit* inUnit, int)
{
    auto* u = static_cast<IFFT*>(inUnit);
    float* out = u->mOutBuf[0];
    const int n = u->m_numSamples;
    const int w = u->m_audiosize;
    // A frame is announced only when the buffer still holds one of the planned
    // size; otherwise the unit plays out what it has, as when no frame comes.
    if (in0(u, 0) >= 0.f && frameUsable(u)) {
        SndBuf* buf = u->m_fftsndbuf;
        if (buf->coord == coord_Polar)
            polarToComplex(buf);
        u->m_qxfft->indata = buf->data;
        u->m_qxfft->outdata = buf->data;
        // The inverse runs in place, so the spectrum in the buffer is replaced by time samples.
        ft->fQXfftDoIFFT(u->m_qxfft);
        const float* frame = buf->data;
        float* ola = u->m_olabuf;
        // With w at 1024 and a frame arriving after 512 samples, keep is 512: the old tail moves
        // to the front, frame samples 0 to 511 are added to it, and 512 to 1023 are copied behind.
        // If everything was played, keep is 0 and the frame is copied whole.
        const int keep = w - u->m_pos;
        std::memmove(ola, ola + u->m_pos, static_cast<size_t>(keep) * sizeof(float));
        for (int i = 0; i < keep; ++i)
            ola[i] += frame[i];
        std::memcpy(ola + keep, frame + keep, static_cast<size_t>(u->m_pos) * sizeof(float));
        std::memcpy(out, ola, static_cast<size_t>(n) * sizeof(float));
        u->m_pos = n;
    } else if (u->m_pos < w) {
        std::memcpy(out, u->m_olabuf + u->m_pos, static_cast<size_t>(n) * sizeof(float));
        u->m_pos += n;
    } else {
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(float));
    }
}

void IFFT_Ctor(IFFT* u)
{
    if (!wired(u, 3)) {
        u->m_olabuf = nullptr;
        u->m_qxfft = nullptr;
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    u->m_wintype = windowKind(in0(u, 1));
    u->m_olabuf = nullptr;
    u->m_qxfft = nullptr;
    if (!FFTBase_Ctor(u, 2)) {
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        return;
    }
    u->m_olabuf = static_cast<float*>(ft->fRTAlloc(u->mWorld, static_cast<size_t>(u->m_audiosize) * sizeof(float)));
    if (u->m_olabuf) {
        std::memset(u->m_olabuf, 0, static_cast<size_t>(u->m_audiosize) * sizeof(float));
        QXFFT_Allocator alloc = QXWorld_Allocator(u->mWorld);
        // Input and output are both the frame buffer; IFFT_next sets the two addresses again for
        // each frame, as the buffer's memory may have changed.
        u->m_qxfft = ft->fQXfftCreate(static_cast<size_t>(u->m_fullbufsize), static_cast<size_t>(u->m_audiosize),
                                      u->m_wintype, u->m_fftsndbuf->data, u->m_fftsndbuf->data, kBackward, alloc);
    }
    if (!u->m_olabuf || !u->m_qxfft) {
        ft->fPrint("%s: alloc failed, increase server's RT memory (e.g. via -m)\n", "IFFT_Ctor");
        u->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(u, 1);
        u->mDone = 1;
        return;
    }
    u->m_pos = 0;
    u->m_numSamples = u->mCalcRate == calc_FullRate ? u->mParent->mFullRate->mBufLength : 1;
    u->mCalcFunc = &IFFT_next;
    ft->fClearUnitOutputs(u, 1);
}

void IFFT_Dtor(IFFT* u)
{
    if (u->m_olabuf)
        ft->fRTFree(u->mWorld, u->m_olabuf);
    if (u->m_qxfft) {
        QXFFT_Allocator alloc = QXWorld_Allocator(u->mWorld);
        ft->fQXfftDestroy(u->m_qxfft, alloc);
    }
}

// Announces the buffer once in every m_numPeriods + 1 calls and outputs -1 in between. A count of
// zero or less announces it on every call.
void FFTTrigger_next(Unit* inUnit, int)
{
    auto* u = static_cast<FFTTrigger*>(inUnit);
    if (u->m_periodsRemain > 0) {
        u->mOutBuf[0][0] = -1.f;
        --u->m_periodsRemain;
    } else {
        u->mOutBuf[0][0] = static_cast<float>(u->m_fftbufnum);
        u->m_periodsRemain = u->m_numPeriods;
    }
}

void FFTTrigger_Ctor(FFTTrigger* u)
{
    if (!wired(u, 3)) {
        u->mCalcFunc = &FFT_ClearUnitOutputs;
        if (u->mNumOutputs >= 1)
            u->mOutBuf[0][0] = -1.f;
        u->mDone = 1;
        return;
    }
    World* world = u->mWorld;
    const int32 n = trunc32(in0(u, 0));
    SndBuf* buf = constructionBuffer(u, n);
    uint32 bufnum = static_cast<uint32>(n);
    // Unlike FFTBase_Ctor, an unknown number is no error here: the unit falls back to world buffer
    // 0.
    if (!buf) {
        buf = world->mSndBufs;
        bufnum = 0;
    }
    u->m_fftsndbuf = buf;
    u->m_fftbufnum = bufnum;
    u->m_qxfft = nullptr;
    u->m_fullbufsize = buf ? buf->samples : 0;
    const int b = u->mParent->mFullRate->mBufLength;
    // One is taken off because the announcing call is itself part of the period. For 1024 samples,
    // a hop of 0.5 and blocks of 64, 512 / 64 - 1 gives 7 silent calls and then one announcement.
    const int periods =
        static_cast<int>((static_cast<float>(u->m_fullbufsize) * in0(u, 1)) / static_cast<float>(b)) - 1;
    u->m_numPeriods = periods;
    u->m_periodsRemain = periods;
    // This unit computes no frame, so it marks which form the frames written by others will have.
    // Only exactly 1 selects polar.
    if (buf)
        buf->coord = in0(u, 2) == 1.f ? coord_Polar : coord_Complex;
    u->mOutBuf[0][0] = static_cast<float>(bufnum);
    u->mCalcFunc = &FFTTrigger_next;
}

// Gives a constructor or destructor for a concrete unit type the plain Unit* signature that
// fDefineUnit is handed. F is a template argument, so each instance is an ordinary function.
template <class U, void (*F)(U*)>
void asUnit(Unit* u)
{
    F(static_cast<U*>(u));
}

} // namespace
} // namespace fft_transform_file

// Stands in for fClearUnitOutputs in units that output a frame number: -1 means no frame, whereas
// 0 would read as buffer 0.
void FFT_ClearUnitOutputs(Unit* inUnit, int)
{
    if (inUnit->mNumOutputs >= 1)
        inUnit->mOutBuf[0][0] = -1.f;
}

void initFFT(InterfaceTable* inTable)
{
    ft = inTable;
    ft->fDefineUnit("FFT", sizeof(FFT), &fft_transform_file::asUnit<FFT, &fft_transform_file::FFT_Ctor>, &fft_transform_file::asUnit<FFT, &fft_transform_file::FFT_Dtor>, 0);
    ft->fDefineUnit("IFFT", sizeof(IFFT), &fft_transform_file::asUnit<IFFT, &fft_transform_file::IFFT_Ctor>, &fft_transform_file::asUnit<IFFT, &fft_transform_file::IFFT_Dtor>, 0);
    // FFTTrigger allocates nothing, so it has no destructor.
    ft->fDefineUnit("FFTTrigger", sizeof(FFTTrigger), &fft_transform_file::asUnit<FFTTrigger, &fft_transform_file::FFTTrigger_Ctor>, nullptr, 0);
}

} // namespace fft_ugens

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kFFTUGensInputs[] = {
    {"FFT", 6}, {"IFFT", 3}, {"FFTTrigger", 3}, {"PV_MagAbove", 2}, {"PV_MagBelow", 2}, {"PV_MagClip", 2},
    {"PV_MagMul", 2}, {"PV_MagDiv", 3}, {"PV_MagSquared", 1}, {"PV_MagNoise", 1}, {"PV_Copy", 2},
    {"PV_CopyPhase", 2}, {"PV_PhaseShift", 3}, {"PV_PhaseShift90", 1}, {"PV_PhaseShift270", 1}, {"PV_Min", 2},
    {"PV_Max", 2}, {"PV_Mul", 2}, {"PV_Div", 2}, {"PV_Add", 2}, {"PV_RectComb", 4}, {"PV_RectComb2", 5},
    {"PV_BrickWall", 2}, {"PV_BinWipe", 3}, {"PV_LocalMax", 2}, {"PV_Conj", 1}, {"PV_BinScramble", 4},
    {"PV_MagSmear", 2}, {"PV_MagShift", 3}, {"PV_BinShift", 4}, {"PV_RandWipe", 4}, {"PV_Diffuser", 2},
    {"PV_RandComb", 3}, {"PV_MagFreeze", 2}, {"PartConv", 3}
};

void FFT_UGens_Load(InterfaceTable* inTable)
{
    // ft must be set before any unit is constructed, since the constructors allocate, print and
    // create plans through it.
    fft_ugens::ft = inTable;
    fft_ugens::initFFT(inTable);
    fft_ugens::initPV(inTable);
    fft_ugens::initPartConv(inTable);
    DeclareUnitInputs(kFFTUGensInputs);
}
