// FFT, IFFT and FFTTrigger on real buffer records of the harness world: frame
// cadence and content, the round trip through overlap-add, polar frames, the
// refusals of the shared set-up, and the frame clock.

#include "synth/server/QX_Log.h"
#include "QX_SndBuf.h"
#include "QX_World.h"
#include "synth/common/QX_fftlib.h"

#include "UnitHarness.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace fft_transform_test {

namespace {

using namespace unit_harness;

using synth_log::captureLog;
using synth_log::gLog;

// Drives FFT, IFFT and FFTTrigger through a buffer slot whose memory the fixture owns, checking
// when a frame is announced, what it holds and what is logged on refusal. FFT gives the buffer
// number on the block that completes a hop and -1 otherwise; IFFT takes that value as its cue to
// transform the buffer and overlap-add it. The transforms work in place, so the order in which the
// units run matters.
constexpr int kBuf = 3;

class FFTUnits : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Worlds for both block sizes are saved, as the refusal cases also run at block size 4.
        // TearDown walks the same list in the same order to match saved records to worlds.
        for (int b : {4, 64}) {
            World* w = harnessWorld(b);
            mSaved.emplace_back(w->mSndBufs, w->mSndBufs + w->mNumSndBufs);
        }
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override
    {
        // Detaches the sink so that later tests do not log into this capture.
        qx_log_set_sink(nullptr);
        size_t i = 0;
        for (int b : {4, 64}) {
            std::copy(mSaved[i].begin(), mSaved[i].end(), harnessWorld(b)->mSndBufs);
            ++i;
        }
    }
    // Points the slot of the world for the given block size at zeroed memory. Another call may
    // move that memory, but it refills a slot only in the world it is given.
    SndBuf& setBuffer(int samples, int block = 64)
    {
        mData.assign(size_t(samples), 0.f);
        SndBuf buf{};
        buf.data = mData.data();
        buf.channels = 1;
        buf.samples = samples;
        buf.frames = samples;
        buf.samplerate = 48000.0;
        buf.sampledur = 1.0 / 48000.0;
        SndBuf& slot = harnessWorld(block)->mSndBufs[kBuf];
        slot = buf;
        return slot;
    }
    static std::vector<float> cosine(int n, double cyclesPerSample)
    {
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            v[size_t(i)] = float(std::cos(2.0 * M_PI * cyclesPerSample * i));
        return v;
    }
    std::vector<std::vector<SndBuf>> mSaved;
    std::vector<float> mData;
};

// Fixes the input order: buffer, signal, hop as a fraction of the frame, window type, active flag,
// and frame size, where 0 takes the size from the buffer.
std::vector<In> fftInputs(std::vector<float> signal, float hop, float win, float active = 1.f, float size = 0.f,
                          float buf = float(kBuf))
{
    return {scalar(buf), audio(std::move(signal)), scalar(hop), scalar(win), control(active), scalar(size)};
}

TEST_F(FFTUnits, FFTAnnouncesAFrameEveryHopAndWritesItsSpectrum)
{
    setBuffer(1024);
    // Bin 8 of a 1024-point frame: a cosine of amplitude 1 gives real N/2.
    auto r = run("FFT", fftInputs(cosine(64 * 24, 8.0 / 1024.0), 0.5f, -1.f), {.blocks = 24});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(r.first[0], float(kBuf));
    // A hop of 0.5 * 1024 = 512 samples is 8 blocks of 64, so frames are due at blocks 7, 15 and
    // 23.
    for (int b = 0; b < 24; ++b)
        EXPECT_EQ(r.out[0][size_t(b) * 64], (b % 8 == 7) ? float(kBuf) : -1.f) << "block " << b;
    SndBuf& buf = harnessWorld()->mSndBufs[kBuf];
    EXPECT_EQ(buf.coord, coord_Complex);
    // Bin k sits at floats 2k and 2k + 1, so bin 8 is at 16. The last frame starts at sample 512,
    // four whole cycles in, which keeps the cosine at phase 0 and the imaginary part near zero.
    EXPECT_NEAR(buf.data[16], 512.f, 1e-2f);
    EXPECT_NEAR(buf.data[17], 0.f, 1e-2f);
    EXPECT_NEAR(buf.data[0], 0.f, 1e-2f);
}

TEST_F(FFTUnits, HopCorrectionsAndInactiveFrames)
{
    setBuffer(1024);
    // 0.01 * 1024 is about 10 samples, raised to one block, so every block announces a frame.
    auto small = run("FFT", fftInputs(std::vector<float>(64 * 4, 0.f), 0.01f, 1.f), {.blocks = 4});
    EXPECT_NE(std::find(gLog.begin(), gLog.end(),
                        "FFT_Ctor: hopsize smaller than QX's block size (64) - automatically corrected.\n"),
              gLog.end());
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(small.out[0][size_t(b) * 64], float(kBuf)) << b;

    // 0.3 * 1024 gives 307, rounded down to 4 blocks or 256 samples: frames fall at blocks 3 and
    // 7.
    auto odd = run("FFT", fftInputs(std::vector<float>(64 * 8, 0.f), 0.3f, 1.f), {.blocks = 8});
    EXPECT_NE(std::find(gLog.begin(), gLog.end(),
                        "FFT_Ctor: hopsize (307) not an exact multiple of QX's block size (64) - automatically "
                        "corrected.\n"),
              gLog.end());
    for (int b = 0; b < 8; ++b)
        EXPECT_EQ(odd.out[0][size_t(b) * 64], (b % 4 == 3) ? float(kBuf) : -1.f) << b;

    // Sixteen blocks span two full hops, so an active unit would have announced frames at blocks 7
    // and 15.
    auto idle = run("FFT", fftInputs(std::vector<float>(64 * 16, 1.f), 0.5f, 1.f, 0.f), {.blocks = 16});
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(idle.out[0][size_t(b) * 64], -1.f) << b;
}

TEST_F(FFTUnits, SetUpRefusals)
{
    struct Case {
        int samples;
        int block;
        float bufnum;
        float size;
        std::string message;
    } cases[] = {
        {1000, 64, kBuf, 0.f, "FFTBase_Ctor error: buffer size (1000) not a power of two.\n"},
        {64, 4, kBuf, 4.f, "FFTBase_Ctor error: audio frame size (4) not a multiple of the block size (4).\n"},
        {1024, 64, kBuf, 32.f, "FFTBase_Ctor error: audio frame size (32) not a multiple of the block size (64).\n"},
        {1024, 64, -1.f, 0.f, "FFTBase_Ctor error: invalid buffer number: -1.\n"},
        {1024, 64, 100000.f, 0.f, "FFTBase_Ctor error: invalid buffer number: 100000.\n"},
        {0, 64, kBuf, 0.f, "FFTBase_Ctor error: Buffer 3 not initialised.\n"},
        {524288, 64, kBuf, 1024.f,
         "FFTBase_Ctor error: buffer size (524288) above the largest FFT size (262144).\n"},
    };
    for (const Case& c : cases) {
        // One sample is the least allocated; the case with 0 samples then blanks the record,
        // leaving a valid number without data.
        SndBuf& buf = setBuffer(std::max(c.samples, 1), c.block);
        if (c.samples == 0)
            buf = SndBuf{};
        gLog.clear();
        auto f = run("FFT", fftInputs(std::vector<float>(size_t(c.block) * 2, 1.f), 0.5f, 1.f, 1.f, c.size, c.bufnum),
                     {.blockSize = c.block, .blocks = 2});
        ASSERT_TRUE(f.built);
        EXPECT_EQ(f.out[0][0], -1.f) << c.message;
        EXPECT_EQ(f.out[0][size_t(c.block)], -1.f) << c.message;
        // Exactly one message over two blocks shows that the refusal is logged once, not per
        // block.
        EXPECT_EQ(std::count(gLog.begin(), gLog.end(), c.message), 1) << c.message;
        auto i = run("IFFT", {control(float(c.bufnum)), scalar(1.f), scalar(c.size)},
                     {.blockSize = c.block, .blocks = 1});
        // The log is not cleared in between, so a count of 2 means IFFT refused with the same
        // text.
        EXPECT_EQ(std::count(gLog.begin(), gLog.end(), c.message), 2) << c.message;
        EXPECT_TRUE(std::all_of(i.out[0].begin(), i.out[0].end(), [](float v) { return v == 0.f; }));
    }
}

// Sine windows at half overlap add up to one: the chain gives the input back,
// late by the window less one block.
TEST_F(FFTUnits, FFTThenIFFTGivesTheSignalBack)
{
    setBuffer(1024);
    const int blocks = 64;
    std::vector<float> input(size_t(blocks) * 64);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = float(0.7 * std::sin(2.0 * M_PI * 440.0 * double(i) / 48000.0));
    UnitRig fft("FFT", fftInputs(input, 0.5f, 0.f));
    UnitRig ifft("IFFT", {control(float(kBuf)), scalar(0.f), scalar(0.f)});
    ASSERT_TRUE(fft.built() && ifft.built());
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
        // FFT must run first: in the block that completes a frame, IFFT reads the spectrum from
        // the same buffer.
        fft.step();
        // The chain value arrives through the IFFT's control input; the
        // constructor found the buffer through the FFT's first output.
        ifft.unit()->mInBuf[0][0] = fft.out(0)[0];
        ifft.unit()->mCalcFunc(ifft.unit(), 64);
        out.insert(out.end(), ifft.out(0), ifft.out(0) + 64);
    }
    // The frame over samples 0 to 1023 is complete in block 15, and its output starts with that
    // block at sample 960.
    const size_t delay = 1024 - 64;
    float worst = 0.f;
    // Skips the first two windows, where the overlap has not yet filled. Each side applies the
    // sine window once, so the overlapping squares sum to 1.
    for (size_t t = 2048; t < out.size(); ++t)
        worst = std::max(worst, std::fabs(out[t] - input[t - delay]));
    EXPECT_LT(worst, 1e-4f);
}

TEST_F(FFTUnits, IFFTConvertsAPolarFrameThenPlaysOutAndFallsSilent)
{
    SndBuf& buf = setBuffer(64);
    // Bin 3 of magnitude 32, phase 0: a unit cosine of 3 cycles per frame.
    buf.data[2 * 3] = 32.f;
    buf.data[2 * 3 + 1] = 0.f;
    buf.coord = coord_Polar;
    // One frame, then two blocks without any. Frame and block are both 64 samples, so the cosine
    // plays out whole in the first block and nothing is left to overlap.
    auto r = run("IFFT", {control({float(kBuf), -1.f, -1.f}), scalar(-1.f), scalar(0.f)}, {.blocks = 3});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(buf.coord, coord_Complex);
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(r.out[0][size_t(i)], std::cos(2.0 * M_PI * 3.0 * i / 64.0), 1e-3) << i;
    for (size_t i = 64; i < 192; ++i)
        EXPECT_EQ(r.out[0][i], 0.f) << i;
}

TEST_F(FFTUnits, IFFTSkipsAFrameWhoseBufferChangedSize)
{
    SndBuf& buf = setBuffer(128);
    buf.data[2] = 64.f;
    UnitRig ifft("IFFT", {control(float(kBuf)), scalar(-1.f), scalar(0.f)});
    ASSERT_TRUE(ifft.built());
    // Shrinks the recorded size after construction, while the 128 floats stay allocated. The unit
    // compares sizes per frame, and an in-place transform would have changed data[2].
    buf.samples = 64;
    ifft.step();
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ifft.out(0)[i], 0.f);
    EXPECT_EQ(buf.data[2], 64.f) << "the frame was transformed";
}

TEST_F(FFTUnits, FFTTriggerClocksFramesAndMarksTheirForm)
{
    SndBuf& buf = setBuffer(1024);
    // The third input selects the polar mark on the buffer. The clock runs at one value per block,
    // so the 512-sample hop again gives every eighth block.
    auto r = run("FFTTrigger", {scalar(kBuf), scalar(0.5f), scalar(1.f)}, {.blocks = 16, .rate = calc_BufRate});
    ASSERT_TRUE(r.built);
    EXPECT_EQ(buf.coord, coord_Polar);
    EXPECT_EQ(r.first[0], float(kBuf));
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(r.out[0][size_t(b)], (b % 8 == 7) ? float(kBuf) : -1.f) << b;

    // A negative buffer number falls back to 0, and with the tiny hop both blocks put out 0 rather
    // than -1.
    auto fallback = run("FFTTrigger", {scalar(-5.f), scalar(0.01f), scalar(0.f)}, {.blocks = 2, .rate = calc_BufRate});
    EXPECT_EQ(fallback.out[0][0], 0.f);
    EXPECT_EQ(fallback.out[0][1], 0.f);
}

} // namespace

} // namespace fft_transform_test
