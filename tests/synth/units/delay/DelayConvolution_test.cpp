// PartConv's refusals at construction and its stop when the prepared buffer
// goes away, on real buffer records of the harness world.

#include "synth/server/QX_Log.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "UnitHarness.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace delay_convolution_test {

namespace {

using namespace unit_harness;

using synth_log::captureLog;
using synth_log::gLog;

// Runs PartConv against a buffer record placed in slot 7 of the harness world and judges it by
// three signs: the exact log line, the done flag and silent output. The fixture swaps the world's
// buffer table and the log sink around each test. One test walks through refusals at construction,
// then a size that is accepted; the other changes the record between two steps of a running unit.
constexpr int kBuf = 7;

class PartConvUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        World* w = harnessWorld();
        mSaved.assign(w->mSndBufs, w->mSndBufs + w->mNumSndBufs);
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override
    {
        qx_log_set_sink(nullptr);
        // Without this the slot would go on pointing into mData, which is destroyed with the
        // fixture.
        std::copy(mSaved.begin(), mSaved.end(), harnessWorld()->mSndBufs);
    }
    // Fills the slot with a mono, zeroed record; 0 samples gives a null data pointer. The record
    // borrows mData, so a second call invalidates the pointer set by the first. The returned
    // reference is the live slot, not a copy.
    SndBuf& setBuffer(int samples)
    {
        mData.assign(size_t(samples), 0.f);
        SndBuf buf{};
        buf.data = samples ? mData.data() : nullptr;
        buf.channels = 1;
        buf.samples = samples;
        buf.frames = samples;
        SndBuf& slot = harnessWorld()->mSndBufs[kBuf];
        slot = buf;
        return slot;
    }
    std::vector<SndBuf> mSaved;
    std::vector<float> mData;
};

TEST_F(PartConvUnit, RefusesWhatItCannotSpread)
{
    // Sizes are picked so that one cause shows at a time: 1024 is 8 times 128 and 960 is 10 times
    // 96, so divisibility is not what fails there, while 300 is no multiple of 256.
    struct Case {
        float size;
        int samples;
        float bufnum;
        std::string message;
    } cases[] = {
        {128.f, 1024, kBuf, "PartConv Error: no spareblocks, amortisation not possible! \n"},
        {256.f, 300, kBuf,
         "PartConv Error: fftsize doesn't divide spectral data buffer size or spectral data buffer size is zero\n"},
        {256.f, 0, kBuf, "PartConv Error: Spectral data buffer not allocated \n"},
        {256.f, 512, 100000.f, "PartConv Error: Invalid Spectral data bufnum 100000 \n"},
        {4.f, 512, kBuf, "PartConv_Ctor: alloc failed, increase server's RT memory (e.g. via -m)\n"},
        {96.f, 960, kBuf, "PartConv_Ctor: alloc failed, increase server's RT memory (e.g. via -m)\n"},
    };
    for (const Case& c : cases) {
        setBuffer(c.samples);
        // The log accumulates, so the count of exactly 1 holds only if earlier rows are dropped.
        gLog.clear();
        auto r = run("PartConv", {audio(1.f), scalar(c.size), scalar(c.bufnum)}, {.blocks = 2});
        ASSERT_TRUE(r.built);
        EXPECT_TRUE(r.done) << c.message;
        EXPECT_EQ(std::count(gLog.begin(), gLog.end(), c.message), 1) << c.message;
        EXPECT_TRUE(std::all_of(r.out[0].begin(), r.out[0].end(), [](float v) { return v == 0.f; }));
    }
    // 256 is the smallest size a 64-sample block can spread.
    setBuffer(512);
    gLog.clear();
    auto ok = run("PartConv", {audio(1.f), scalar(256.f), scalar(kBuf)}, {.blocks = 2});
    EXPECT_FALSE(ok.done);
    EXPECT_TRUE(gLog.empty());
}

TEST_F(PartConvUnit, StopsWhenThePreparedBufferGoesAway)
{
    SndBuf& buf = setBuffer(512);
    UnitRig rig("PartConv", {audio(1.f), scalar(256.f), scalar(kBuf)});
    ASSERT_TRUE(rig.built());
    rig.step();
    std::vector<float> other(512, 0.f);
    // Only the pointer in the live slot changes, between two steps.
    buf.data = other.data(); // replaced by a buffer of the same size
    gLog.clear();
    rig.step();
    EXPECT_EQ(std::count(gLog.begin(), gLog.end(), "PartConv Error: Spectral data buffer not allocated \n"), 1);
    EXPECT_EQ(rig.unit()->mDone, 1);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(rig.out(0)[i], 0.f);
}

} // namespace

} // namespace delay_convolution_test
