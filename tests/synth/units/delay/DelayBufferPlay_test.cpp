// Buffer access of the delay family: the lookup and its fallbacks, the phase
// wrap, PlayBuf, BufRd, BufWr and RecordBuf on real buffer records, the
// information units, and local buffers in real synths.

#include "synth/units/common/BufferAccess.h"
#include "QX_Graph.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_SndBuf.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"

#include "SynthTestKit.h"
#include "UnitHarness.h"
#include "SynthLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace delay_buffer_play_test {

namespace {

using namespace unit_harness;
using buffer_access::qx_loop;

using synth_log::captureLog;
using synth_log::gLog;
using synth_log::countLog;

// The tests count this text in the captured log, so wording and closing line end have to agree
// with what the units print.
const std::string kNoData = "Buffer UGen: no buffer data\n";
// Builds the expected log text from the channels the unit wants and the channels the buffer has,
// in that order: mismatch(1, 2) stands for a mono unit on a stereo buffer.
std::string mismatch(int expected, int has)
{
    return "Buffer UGen channel mismatch: expected " + std::to_string(expected) + ", yet buffer has "
        + std::to_string(has) + " channels\n";
}

// Installs buffer records into the harness worlds of every block length the
// tests use, and puts the worlds back afterwards.
class Buffers : public ::testing::Test {
protected:
    // A rig whose block length is missing here would run in a world that setBuffer has not
    // touched. mSaved runs parallel to this list, entry i belonging to kBlocks[i].
    static constexpr int kBlocks[] = {2, 4, 8, 32, 64};
    void SetUp() override
    {
        mWorld = harnessWorld();
        for (int b : kBlocks) {
            World* w = harnessWorld(b);
            // Copies the records, not the samples they point to, which is enough because the tests
            // replace whole records.
            mSaved.emplace_back(w->mSndBufs, w->mSndBufs + w->mNumSndBufs);
        }
        // The log is shared between tests, so it is emptied here and each count starts at zero.
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override
    {
        qx_log_set_sink(nullptr);
        // The records go back before the fixture's members are destroyed. Otherwise the worlds,
        // which outlive the test, would keep pointers into the freed vectors of mData.
        for (size_t i = 0; i < mSaved.size(); ++i)
            std::copy(mSaved[i].begin(), mSaved[i].end(), harnessWorld(kBlocks[i])->mSndBufs);
    }
    // Buffer b of these interleaved samples.
    float* setBuffer(int b, std::vector<float> data, int channels = 1, double rate = 48000.0)
    {
        // Growing the outer vector moves the inner ones without moving their samples, so pointers
        // handed out for earlier buffers stay valid for the rest of the test.
        mData.push_back(std::move(data));
        SndBuf buf{};
        buf.data = mData.back().data();
        buf.channels = channels;
        buf.samples = int32_t(mData.back().size());
        // Samples count every channel, frames do not: 16 samples of 4 channels are 4 frames. The
        // data should hold whole frames.
        buf.frames = buf.samples / channels;
        buf.samplerate = rate;
        buf.sampledur = 1.0 / rate;
        // The masks come from the largest power of two that fits in the samples: 6 samples give 4,
        // so mask is 3 and mask1 is 2. This needs at least one sample; emptyBuffer makes the
        // record without data.
        const int32_t p = buffer_access::PREVIOUSPOWEROFTWO(buf.samples);
        buf.mask = p - 1;
        buf.mask1 = p - 2;
        // Every world gets the same record and so shares one block of samples. A test can pick any
        // listed block length and still see its writes through the returned pointer.
        for (int blocks : kBlocks)
            harnessWorld(blocks)->mSndBufs[b] = buf;
        return buf.data;
    }
    // Puts in a zeroed record: no data, no frames and no channels, the state of a number for which
    // nothing was allocated.
    void emptyBuffer(int b)
    {
        for (int blocks : kBlocks)
            harnessWorld(blocks)->mSndBufs[b] = SndBuf{};
    }
    World* mWorld = nullptr;
    std::vector<std::vector<SndBuf>> mSaved;
    // Owns the samples behind the records set by setBuffer. Nothing is removed during a test, even
    // when a number is given a second buffer.
    std::vector<std::vector<float>> mData;
};

// ---- shared pieces ----

TEST(BufferAccess, LoopWrapsIntoTheRangeAndNeverReturnsItsEnd)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // When looping, hi is the first phase outside the range: 5.5 in 4 wraps to 1.5, and -7.25 to
    // 0.75. Without looping, hi is the last phase allowed, so 3.5 in 3 is held at 3 and sets the
    // done flag. Adding 4 to -1e-20 rounds to exactly 4, which is why that row must give 0.
    // Infinite and NaN phases give 0 when looping.
    struct Row {
        double phase, hi;
        int loop;
        double want;
        bool done;
    } rows[] = {
        {1.5, 4.0, 1, 1.5, false},    {5.5, 4.0, 1, 1.5, false},  {-7.25, 4.0, 1, 0.75, false},
        {-1.0, 4.0, 1, 3.0, false},   {4.0, 4.0, 1, 0.0, false},  {-1e-20, 4.0, 1, 0.0, false},
        {1e300, 4.0, 1, 0.0, false},  {inf, 4.0, 1, 0.0, false},  {nan, 4.0, 1, 0.0, false},
        {-inf, 4.0, 1, 0.0, false},   {3.5, 3.0, 0, 3.0, true},   {-0.1, 3.0, 0, 0.0, true},
        {nan, 3.0, 0, 0.0, false},    {2.0, 3.0, 0, 2.0, false},  {100.0, 0.0, 1, 0.0, false},
    };
    for (const Row& r : rows) {
        // A new unit for each row, so that a done flag set by one row cannot pass for the result
        // of the next.
        Unit u{};
        const double got = qx_loop(&u, r.phase, r.hi, r.loop);
        EXPECT_EQ(got, r.want) << r.phase << " in " << r.hi << " loop " << r.loop;
        EXPECT_EQ(u.mDone != 0, r.done) << r.phase;
        if (r.loop) {
            // A range of length zero has no phase below its end, so there the result 0 is accepted
            // although it equals hi.
            EXPECT_TRUE(got >= 0.0 && (got < r.hi || r.hi == 0.0)) << r.phase;
        }
    }
}

// The previous power is the largest one not above n and the next is the smallest one not below it,
// so an exact power such as 1024 gives itself both ways. Zero and negative numbers have no
// previous power and yield INT32_MIN, while their next power is 1.
TEST(BufferAccess, PowerOfTwoArithmetic)
{
    struct Row {
        int32_t n, prev, next;
    } rows[] = {{1000, 512, 1024}, {1025, 1024, 2048}, {48000, 32768, 65536}, {3, 2, 4}, {1, 1, 1},
                {0, INT32_MIN, 1},  {-5, INT32_MIN, 1}, {1024, 1024, 1024}};
    for (const Row& r : rows) {
        EXPECT_EQ(buffer_access::PREVIOUSPOWEROFTWO(r.n), r.prev) << r.n;
        EXPECT_EQ(buffer_access::NEXTPOWEROFTWO(r.n), r.next) << r.n;
    }
}

// The least a unit needs for the lookup: the number last asked for and the record found for it.
// The two fields together form the cache that the test below manipulates.
struct LookupProbe : public Unit {
    float m_fbufnum;
    SndBuf* m_buf;
};

TEST_F(Buffers, LookupFallsBackToBufferZeroForEveryNumberItCannotName)
{
    Graph g{};
    LookupProbe u{};
    u.mWorld = mWorld;
    u.mParent = &g;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One value for each way a number can fail: negative, NaN, far too large, just past the
    // world's buffers while the synth has no local ones, and 2 to the power 31, which does not fit
    // a signed 32-bit integer.
    for (float f : {-3.f, nan, 1e12f, 32.f, 33.f, float(1u << 31)}) {
        // No number tried here equals this one, so the cache cannot answer and a real lookup takes
        // place.
        u.m_fbufnum = -1e9f;
        EXPECT_EQ(buffer_access::lookupBuffer(&u, f), mWorld->mSndBufs) << f;
    }
    // A local number reaches only the claimed local buffers of its synth.
    SndBuf locals[2]{};
    // Two slots are declared but one is claimed. Local numbers start after the world's 32 buffers,
    // so 32 names the claimed slot, while 33 names the unclaimed one and falls back to buffer 0.
    g.mLocalSndBufs = locals;
    g.localBufNum = 1;
    g.localMaxBufNum = 2;
    u.m_fbufnum = -1e9f;
    EXPECT_EQ(buffer_access::lookupBuffer(&u, 32.f), &locals[0]);
    EXPECT_EQ(buffer_access::lookupBuffer(&u, 33.f), mWorld->mSndBufs);
    EXPECT_EQ(buffer_access::lookupBuffer(&u, 5.f), mWorld->mSndBufs + 5);
    // The cache keeps the record for an unchanged number, a NaN never matches.
    u.m_buf = nullptr;
    // The cached pointer was just cleared. Getting null back shows that the answer came from the
    // cache and not from the world's table.
    EXPECT_EQ(buffer_access::lookupBuffer(&u, 5.f), nullptr);
    // This leaves NaN as the remembered number. NaN is unequal even to itself, so the next call
    // with NaN must search again and replace the cleared pointer.
    buffer_access::lookupBuffer(&u, nan);
    u.m_buf = nullptr;
    EXPECT_EQ(buffer_access::lookupBuffer(&u, nan), mWorld->mSndBufs);
    // The world-only form never reaches local buffers.
    u.m_fbufnum = -1e9f;
    EXPECT_EQ(buffer_access::lookupWorldBuffer(&u, 32.f), mWorld->mSndBufs);
}

// ---- PlayBuf ----

std::vector<In> playInputs(float buf, In rate, In trig, float start, float loop)
{
    // The order is that of the unit's inputs: buffer number, rate, trigger, start frame, loop. The
    // start is a scalar input, fixed for the life of the unit, while rate and trigger are left to
    // the caller.
    return {control(buf), rate, trig, scalar(start), control(loop), scalar(0.f)};
}

TEST_F(Buffers, PlayBufLoopsWithWrappedCubicNeighbours)
{
    const std::vector<float> f = {1.f, 2.f, 4.f, 8.f};
    setBuffer(1, f);
    UnitRig rig("PlayBuf", playInputs(1.f, control(1.f), control(0.f), 0.f, 1.f), {.blockSize = 8});
    ASSERT_TRUE(rig.built());
    // The constructor's own output is silent; playing starts with the first block.
    EXPECT_EQ(rig.first()[0], 0.f);
    rig.step();
    // Four frames at rate 1 fill eight samples in two rounds. At whole phases the interpolation
    // returns the frame itself, so exact comparison is possible.
    EXPECT_EQ(rig.history(0), (std::vector<float>{1, 2, 4, 8, 1, 2, 4, 8}));
    // Half-way reads take their points across the loop's seam.
    UnitRig half("PlayBuf", playInputs(1.f, control(1.f), control(0.f), 3.5f, 1.f), {.blockSize = 8});
    half.step();
    // Phase 3.5 lies between frames 3 and 0, so the four points are frames 2, 3, 0 and 1. The next
    // phase, 4.5, wraps to 0.5 and takes frames 3, 0, 1 and 2.
    EXPECT_FLOAT_EQ(half.history(0)[0], buffer_access::cubicinterp(0.5f, 4.f, 8.f, 1.f, 2.f));
    EXPECT_FLOAT_EQ(half.history(0)[1], buffer_access::cubicinterp(0.5f, 8.f, 1.f, 2.f, 4.f));
}

TEST_F(Buffers, PlayBufOneShotHoldsTheEndUntilTriggeredAgain)
{
    setBuffer(1, {1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
    // The trigger list holds one value per block, so the rise comes in the third. Starting at
    // frame 1, five samples reach the last frame, and the remaining three of the block hold its
    // value 6.
    UnitRig rig("PlayBuf", playInputs(1.f, control(1.f), control({0.f, 0.f, 1.f}), 1.f, 0.f), {.blockSize = 8});
    rig.step();
    EXPECT_EQ(rig.history(0), (std::vector<float>{2, 3, 4, 5, 6, 6, 6, 6}));
    EXPECT_TRUE(rig.unit()->mDone);
    rig.step();
    EXPECT_TRUE(rig.unit()->mDone);
    rig.step(); // the trigger rises: back to frame 1
    EXPECT_EQ(std::vector<float>(rig.history(0).begin() + 16, rig.history(0).end()),
              (std::vector<float>{2, 3, 4, 5, 6, 6, 6, 6}));

    // Backwards from frame 0 without looping, the phase leaves the buffer after one sample. It is
    // held at frame 0 and the unit is done, just as at the other end.
    UnitRig back("PlayBuf", playInputs(1.f, control(-1.f), control(0.f), 0.f, 0.f), {.blockSize = 4});
    back.step();
    EXPECT_EQ(back.history(0), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_TRUE(back.unit()->mDone);
}

TEST_F(Buffers, PlayBufRatesWrapBySubtraction)
{
    setBuffer(1, {0.f, 10.f, 20.f, 30.f});
    UnitRig rig("PlayBuf", playInputs(1.f, control(2.5f), control(0.f), 0.f, 1.f), {.blockSize = 4});
    rig.step();
    // Phases 0, 2.5, 5 -> 1, 7.5 -> 3.5: frames read at 0, 2.5, 1, 3.5.
    const auto& o = rig.history(0);
    EXPECT_EQ(o[0], 0.f);
    // Phase 2.5 lies between frames 2 and 3 here is not what is read as a start: the four points
    // are frames 1, 2, 3 and then 0, taken across the seam.
    EXPECT_FLOAT_EQ(o[1], buffer_access::cubicinterp(0.5f, 10.f, 20.f, 30.f, 0.f));
    EXPECT_EQ(o[2], 10.f);
    EXPECT_FLOAT_EQ(o[3], buffer_access::cubicinterp(0.5f, 20.f, 30.f, 0.f, 10.f));
}

TEST_F(Buffers, PlayBufAudioTriggerRestartsInItsOwnSampleAndIgnoresNaN)
{
    // Each sample equals its frame number, so the output shows the phase directly. From frame 40
    // the 32 samples stay below 64 and no wrap disturbs the reading.
    std::vector<float> data(64);
    for (int i = 0; i < 64; ++i)
        data[size_t(i)] = float(i);
    setBuffer(1, data);
    std::vector<float> trig(32, 0.f);
    trig[10] = 1.f;
    trig[20] = std::nanf("");
    trig[21] = 1.f; // not a rise: the NaN before it is not <= 0
    UnitRig rig("PlayBuf", {control(1.f), control(1.f), audio(trig), scalar(40.f), control(1.f), scalar(0.f)},
                {.blockSize = 32});
    rig.step();
    const auto& o = rig.history(0);
    EXPECT_EQ(o[9], 49.f);
    EXPECT_EQ(o[10], 40.f);
    // Eleven samples after the restart at sample 10 the phase is 40 + 11 = 51. A restart at sample
    // 21 would have given 40 here.
    EXPECT_EQ(o[21], 51.f);
    EXPECT_EQ(o[31], 61.f);
}

TEST_F(Buffers, PlayBufReportsEachBufferNumberOnce)
{
    setBuffer(2, {1.f, -1.f, 2.f, -2.f}, 2); // stereo
    // The buffer has two frames, so one block of two samples plays it once. The mono unit still
    // plays the first channel of the stereo buffer, and the three blocks report the mismatch a
    // single time.
    UnitRig mono("PlayBuf", playInputs(2.f, control(1.f), control(0.f), 0.f, 1.f), {.blockSize = 2});
    for (int b = 0; b < 3; ++b)
        mono.step();
    EXPECT_EQ(countLog(mismatch(1, 2)), 1);
    EXPECT_EQ(mono.history(0), (std::vector<float>{1, 2, 1, 2, 1, 2}));

    UnitRig three("PlayBuf", playInputs(2.f, control(1.f), control(0.f), 0.f, 1.f),
                  {.blockSize = 2, .numOutputs = 3});
    three.step();
    EXPECT_EQ(three.history(1), (std::vector<float>{-1, -2}));
    // With more outputs than channels, the existing channels play and the output left over is
    // silent.
    EXPECT_EQ(three.history(2), (std::vector<float>{0, 0}));

    emptyBuffer(3);
    emptyBuffer(4);
    UnitRig empty("PlayBuf", playInputs(3.f, control(1.f), control(0.f), 0.f, 1.f), {.blockSize = 2});
    for (int b = 0; b < 3; ++b)
        empty.step();
    // Three blocks on a buffer without data give one message, and zeros at the output in each
    // block.
    EXPECT_EQ(countLog(kNoData), 1);
    EXPECT_EQ(empty.history(0), std::vector<float>(6, 0.f));
}

// A buffer of 8 frames whose every sample differs from its neighbours in
// both directions, and each channel's cubic of its own four frames around a
// phase, wrapped when looping and held at the ends when not.
struct WideBuffer {
    static constexpr int kFrames = 8;
    int channels;
    std::vector<float> data;
    explicit WideBuffer(int ch) : channels(ch), data(size_t(kFrames * ch))
    {
        // The part with k + 1 sets the channels 100 apart and the rest grows differently in each,
        // so a read from the wrong channel or frame shows up. Frame 2 of channel 1 holds 200 + 12
        // + 6 = 218.
        for (int i = 0; i < kFrames; ++i)
            for (int k = 0; k < ch; ++k)
                data[size_t(i * ch + k)] = float(100 * (k + 1) + i * i * (k + 2) + 3 * i);
    }
    // Samples are interleaved: all channels of a frame lie side by side. Frame and channel must be
    // in range, as neither is checked; cubic brings the frame into range first.
    float at(int frame, int k) const { return data[size_t(frame * channels + k)]; }
    // The reference the units are compared with. Phase 7.25 takes frames 6, 7, 0 and 1 when
    // looping; phase 6.5 without looping takes 5, 6, 7 and 7 again.
    float cubic(double phase, bool loop, int k) const
    {
        const int i = int(std::floor(phase));
        const int last = kFrames - 1;
        // The remainder of a negative number is negative in C++, so the length is added and the
        // remainder taken again: frame -1 becomes 7. Without looping, -1 is held at 0 and 8 at 7.
        auto frame = [&](int f) { return loop ? (f % kFrames + kFrames) % kFrames : std::clamp(f, 0, last); };
        return buffer_access::cubicinterp(float(phase - i), at(frame(i - 1), k), at(frame(i), k),
                                          at(frame(i + 1), k), at(frame(i + 2), k));
    }
};

TEST_F(Buffers, WideBuffersReadEachChannelFromItsOwnFramesAtFractionalPhases)
{
    // The plays without loop stop at phase 6.75 at the latest, so their phase never has to be
    // held, only the neighbours beyond frame 7. The last play stays below 8 too, but its first
    // read needs frame -1, which is frame 7.
    struct Play {
        double start, rate;
        bool loop;
    } plays[] = {
        {0.25, 0.5, false}, {3.0, 0.5, false},  {1.5, 0.75, false}, // from the start, up to the held end
        {5.5, 0.5, true},   {6.5, 0.75, true},  {0.25, 0.75, true}, // across the loop's seam
    };
    for (int channels : {2, 3}) {
        const WideBuffer wide(channels);
        setBuffer(1, wide.data, channels);
        for (const Play& p : plays) {
            UnitRig rig("PlayBuf", playInputs(1.f, control(float(p.rate)), control(0.f), float(p.start), p.loop),
                        {.blockSize = 8, .numOutputs = channels});
            ASSERT_TRUE(rig.built());
            rig.step();
            double phase = p.start;
            // Starts and rates are multiples of a quarter, which floating point adds exactly, so
            // this phase matches the unit's without drift.
            for (int j = 0; j < 8; ++j, phase += p.rate) {
                // One subtraction is enough because every rate is smaller than the buffer's
                // length.
                if (phase >= WideBuffer::kFrames)
                    phase -= WideBuffer::kFrames;
                for (int k = 0; k < channels; ++k)
                    EXPECT_FLOAT_EQ(rig.history(k)[size_t(j)], wide.cubic(phase, p.loop, k))
                        << channels << " channels, PlayBuf from " << p.start << " at rate " << p.rate << " loop "
                        << p.loop << ": channel " << k << " at phase " << phase;
            }
        }
        struct Read {
            double phase;
            bool loop;
        } reads[] = {{0.25, false}, {0.6, true}, {1.5, false}, {3.4, true}, {5.75, false},
                     {6.5, false},  {6.5, true}, {7.25, true}, {7.9, true}};
        for (const Read& r : reads) {
            // A BufRate unit yields one sample per block, so one step gives one read for each
            // phase. Interpolation 4 selects the cubic.
            UnitRig rig("BufRd", {control(1.f), control(float(r.phase)), control(r.loop), scalar(4.f)},
                        {.rate = calc_BufRate, .numOutputs = channels});
            rig.step();
            for (int k = 0; k < channels; ++k)
                EXPECT_FLOAT_EQ(rig.history(k)[0], wide.cubic(r.phase, r.loop, k))
                    << channels << " channels, BufRd at " << r.phase << " loop " << r.loop << ": channel " << k;
        }
    }
}

// ---- BufRd / BufWr ----

TEST_F(Buffers, BufRdInterpolationsAndEnds)
{
    setBuffer(1, {0.f, 10.f, 20.f, 30.f});
    struct Row {
        // Interpolation 1.9 counts as 1 and reads the frame at 2.5 as 20. With 2 the read is
        // linear: 3.5 lies halfway between 30 and the wrapped 0, giving 15, or 30 and done when
        // not looping. Both 3 and 0 take the cubic. A NaN phase reads frame 0.
        float interp, phase, loop, want;
        bool done;
    } rows[] = {
        {1.9f, 2.5f, 1.f, 20.f, false},  {2.f, 3.5f, 1.f, 15.f, false}, {2.f, 3.5f, 0.f, 30.f, true},
        {2.f, 1.25f, 1.f, 12.5f, false}, {1.f, -0.1f, 0.f, 0.f, true},  {1.f, 3.5f, 0.f, 30.f, true},
        {1.f, std::nanf(""), 1.f, 0.f, false},
        {3.f, 1.5f, 1.f, buffer_access::cubicinterp(0.5f, 0.f, 10.f, 20.f, 30.f), false},
        {0.f, 1.5f, 1.f, buffer_access::cubicinterp(0.5f, 0.f, 10.f, 20.f, 30.f), false},
    };
    for (const Row& r : rows) {
        UnitRig rig("BufRd", {control(1.f), control(r.phase), control(r.loop), scalar(r.interp)},
                    {.rate = calc_BufRate});
        rig.step();
        EXPECT_FLOAT_EQ(rig.history(0)[0], r.want) << r.interp << " at " << r.phase << " loop " << r.loop;
        EXPECT_EQ(rig.unit()->mDone != 0, r.done) << r.phase;
    }
    // The constructor's own sample already reports a mismatch, once.
    setBuffer(2, {1.f, 2.f}, 2);
    UnitRig rig("BufRd", {control(2.f), audio(0.f), control(1.f), scalar(2.f)});
    EXPECT_EQ(countLog(mismatch(1, 2)), 1);
    rig.step();
    EXPECT_EQ(countLog(mismatch(1, 2)), 1);
}

TEST_F(Buffers, BufWrWritesWrappedFramesAndRefusesTooNarrowBuffers)
{
    float* d = setBuffer(1, std::vector<float>(16, 0.f), 4); // 4 frames of 4 channels
    // After buffer number, phase and loop come the signals, one for each channel to write. Two
    // signals leave the other two channels of a four-channel frame untouched.
    UnitRig rig("BufWr", {control(1.f), control(6.f), control(1.f), control(7.f), control(8.f)},
                {.rate = calc_BufRate, .numOutputs = 1});
    rig.step(); // frames + 2 -> frame 2, channels 0 and 1 only
    EXPECT_EQ(std::vector<float>(d + 8, d + 12), (std::vector<float>{7, 8, 0, 0}));
    UnitRig back("BufWr", {control(1.f), control(-1.f), control(1.f), control(5.f), control(6.f)},
                 {.rate = calc_BufRate});
    back.step(); // -1 -> the last frame
    EXPECT_EQ(std::vector<float>(d + 12, d + 16), (std::vector<float>{5, 6, 0, 0}));

    float* m = setBuffer(2, std::vector<float>(4, 0.f));
    // Two signals do not fit a mono buffer. The unit writes nothing at all, not even the first
    // signal, reports the mismatch once over two blocks and sets its done flag.
    UnitRig narrow("BufWr", {control(2.f), control(0.f), control(1.f), control(1.f), control(2.f)},
                   {.rate = calc_BufRate});
    narrow.step();
    narrow.step();
    EXPECT_EQ(countLog(mismatch(2, 1)), 1);
    EXPECT_TRUE(narrow.unit()->mDone);
    EXPECT_EQ(std::vector<float>(m, m + 4), std::vector<float>(4, 0.f));
}

// ---- RecordBuf ----

std::vector<In> recordInputs(float buf, float offset, In rec, In pre, float run, float loop, In trig,
                             std::vector<In> signals)
{
    // The signals come last because their number varies, one for each recorded channel. Offset is
    // a scalar input, while the two levels and the trigger can be given at any rate.
    std::vector<In> v = {control(buf), scalar(offset), rec, pre, control(run), control(loop), trig, scalar(0.f)};
    v.insert(v.end(), signals.begin(), signals.end());
    return v;
}

// Gives n values rising by one: counting(3) is 1, 2, 3. As the signal of a recording, each value
// tells which input sample ended up in a frame.
std::vector<float> counting(int n, float from = 1.f)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = from + float(i);
    return v;
}

TEST_F(Buffers, RecordBufLoopsForwardAndBackward)
{
    float* d = setBuffer(1, std::vector<float>(100, 0.f));
    UnitRig rig("RecordBuf", recordInputs(1.f, 0.f, scalar(1.f), scalar(0.f), 1.f, 1.f, control(0.f),
                                          {audio(counting(128))}));
    rig.step();
    rig.step();
    // 1 .. 100 first, then 101 .. 128 over frames 0 .. 27.
    EXPECT_EQ(d[63], 64.f);
    EXPECT_EQ(d[99], 100.f);
    EXPECT_EQ(d[0], 101.f);
    EXPECT_EQ(d[27], 128.f);
    // The second round ended one frame earlier, so this frame still holds its value from the
    // first.
    EXPECT_EQ(d[28], 29.f);

    float* b = setBuffer(2, std::vector<float>(100, 0.f));
    UnitRig backward("RecordBuf", recordInputs(2.f, 0.f, scalar(1.f), scalar(0.f), -1.f, 1.f, control(0.f),
                                               {audio(counting(64))}));
    backward.step();
    EXPECT_EQ(b[0], 1.f);
    EXPECT_EQ(b[99], 2.f);
    // Value 1 goes to frame 0, then the position wraps to 99 and falls. From value 2 on, value v
    // lands in frame 101 - v, so 64 is in frame 37.
    EXPECT_EQ(b[37], 64.f);
}

TEST_F(Buffers, RecordBufLevelsRampAndPauseWithTheRun)
{
    float* d = setBuffer(1, std::vector<float>(256, 2.f));
    UnitRig mean("RecordBuf", recordInputs(1.f, 0.f, control(0.5f), control(0.5f), 1.f, 1.f, control(0.f),
                                           {audio(4.f)}));
    mean.step();
    // Half of the new signal plus half of the old content: 0.5 * 4 + 0.5 * 2 = 3.
    EXPECT_EQ(d[10], 3.f);

    float* r = setBuffer(2, std::vector<float>(256, 0.f));
    UnitRig ramp("RecordBuf", recordInputs(2.f, 0.f, control({1.f, 0.f, 0.f}), control(0.f), 1.f, 1.f,
                                           control(0.f), {audio(1.f)}));
    ramp.step(); // levels equal: 1 throughout
    ramp.step(); // 1 -> 0 ramped, used before each step
    EXPECT_EQ(r[63], 1.f);
    EXPECT_EQ(r[64], 1.f);
    // The level falls by 1/64 per sample and is used before it is stepped. The block's first
    // sample is therefore still at 1, and its last, frame 127, is at 1/64 and not yet at 0.
    EXPECT_FLOAT_EQ(r[65], 63.f / 64.f);
    EXPECT_FLOAT_EQ(r[127], 1.f / 64.f);
    ramp.step();
    EXPECT_EQ(r[128], 0.f);

    // A paused block leaves the levels where they were.
    float* p = setBuffer(3, std::vector<float>(256, 0.f));
    UnitRig paused("RecordBuf", recordInputs(3.f, 0.f, control({1.f, 0.f, 0.f}), control(0.f), 0.f, 1.f,
                                             control(0.f), {audio(1.f)}));
    paused.step();
    paused.step();
    EXPECT_EQ(std::vector<float>(p, p + 4), std::vector<float>(4, 0.f));
}

TEST_F(Buffers, RecordBufOneShotEndsAtTheEndAndRestartsOnTrigger)
{
    float* d = setBuffer(1, std::vector<float>(200, 0.f), 2); // 100 stereo frames
    UnitRig rig("RecordBuf", recordInputs(1.f, 0.f, scalar(1.f), scalar(0.f), 1.f, 0.f,
                                          control({0.f, 0.f, 0.f, 1.f}), {audio(counting(256)), audio(-1.f)}));
    // The first block fills 64 of the 100 frames, so the end is not reached yet.
    rig.step();
    EXPECT_FALSE(rig.unit()->mDone);
    rig.step(); // 36 more frames: full
    EXPECT_TRUE(rig.unit()->mDone);
    // Frame 99, the last one, starts at sample 198 and holds input sample 100, with the second
    // channel's -1 beside it.
    EXPECT_EQ(d[198], 100.f);
    EXPECT_EQ(d[199], -1.f);
    rig.step(); // nothing written
    EXPECT_EQ(d[0], 1.f);
    rig.step(); // the trigger moves the position to the offset, frame 0
    EXPECT_FALSE(rig.unit()->mDone);
    // Three blocks of 64 samples have passed, so the first sample of the fourth is 193.
    EXPECT_EQ(d[0], 193.f);

    // A negative offset never writes outside the buffer.
    float* n = setBuffer(2, std::vector<float>(8, 0.f));
    UnitRig neg("RecordBuf", recordInputs(2.f, -4.f, scalar(1.f), scalar(0.f), 1.f, 0.f, control(0.f),
                                          {audio(counting(64))}));
    neg.step();
    // The first four input samples fall on positions -4 to -1 and are dropped. Sample 5 is the
    // first to reach frame 0, and recording ends with 12 in the last frame.
    EXPECT_EQ(std::vector<float>(n, n + 8), (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(Buffers, RecordBufCopyingFormOnlyForFixedOneAndZero)
{
    setBuffer(1, std::vector<float>(64, 0.f));
    UnitRig fixed("RecordBuf", recordInputs(1.f, 0.f, scalar(1.f), scalar(0.f), 1.f, 1.f, control(0.f),
                                            {audio(1.f)}));
    UnitRig ctl("RecordBuf", recordInputs(1.f, 0.f, control(1.f), control(0.f), 1.f, 1.f, control(0.f),
                                          {audio(1.f)}));
    // Scalar levels cannot change after construction, so 1 and 0 allow a form that relies on them.
    // Control inputs may start at the same values and change later, and so must get another
    // calculation function.
    EXPECT_NE(fixed.unit()->mCalcFunc, ctl.unit()->mCalcFunc);
}

// ---- information units ----

TEST_F(Buffers, BufferInformationFollowsTheRecordEveryBlock)
{
    setBuffer(1, std::vector<float>(44100, 0.f), 1, 44100.0);
    setBuffer(2, std::vector<float>(1024, 0.f), 2, 44100.0);
    // A duration of 1 is 44100 frames at 44100 Hz, and the rate scale is 44100 / 48000 = 0.91875.
    // The 1024 samples in two channels are 512 frames. Buffer -1 cannot be named and reports on
    // buffer 0.
    struct Row {
        const char* kind;
        float buf, want;
    } rows[] = {{"BufDur", 1.f, 1.f},       {"BufRateScale", 1.f, 0.91875f}, {"BufSamples", 2.f, 1024.f},
                {"BufChannels", 2.f, 2.f},  {"BufFrames", 2.f, 512.f},       {"BufSampleRate", 2.f, 44100.f},
                {"BufFrames", -1.f, float(mWorld->mSndBufs[0].frames)}};
    for (const Row& r : rows) {
        UnitRig rig(r.kind, {control(r.buf)}, {.rate = calc_BufRate});
        EXPECT_FLOAT_EQ(rig.first()[0], r.want) << r.kind;
    }
    UnitRig follows("BufFrames", {control(2.f)}, {.rate = calc_BufRate});
    // Has to be built before the record is replaced: it keeps the 512 frames read at construction,
    // while the control rate unit reads the new 10 in its next block.
    UnitRig fixed("BufFrames", {scalar(2.f)}, {.rate = calc_ScalarRate});
    setBuffer(2, std::vector<float>(10, 0.f));
    follows.step();
    EXPECT_EQ(follows.history(0)[0], 10.f);
    EXPECT_EQ(fixed.first()[0], 512.f);
}

TEST(InfoUnits, ServerFactsAtConstruction)
{
    World* w = harnessWorld();
    // A synth made while a bundle's command 0.375 of a sample late is
    // performed, with five synths running.
    const float savedSubsample = w->mSubsampleOffset;
    // The world is shared with the other tests, so both values are kept and put back once the
    // units have been read.
    const uint32 savedGraphs = w->mNumGraphs;
    w->mSubsampleOffset = 0.375f;
    w->mNumGraphs = 5;
    // Control rate is one value per block: 48000 / 64 = 750.
    struct Row {
        const char* kind;
        float want;
    } rows[] = {{"ControlRate", 750.f},   {"ControlDur", 1.f / 750.f},  {"SampleRate", 48000.f},
                {"SampleDur", float(1.0 / 48000.0)}, {"BlockSize", 64.f},
                {"RadiansPerSample", float(2.0 * M_PI / 48000.0)},
                {"NumBuffers", float(w->mNumSndBufs)},  {"NumAudioBuses", float(w->mNumAudioBusChannels)},
                {"NumControlBuses", float(w->mNumControlBusChannels)}, {"NumInputBuses", float(w->mNumInputs)},
                {"NumOutputBuses", float(w->mNumOutputs)}, {"NodeID", -1.f},
                {"NumRunningSynths", 5.f}, {"SubsampleOffset", 0.375f}};
    for (const Row& r : rows) {
        UnitRig rig(r.kind, {}, {.rate = calc_ScalarRate});
        ASSERT_TRUE(rig.built()) << r.kind;
        EXPECT_FLOAT_EQ(rig.first()[0], r.want) << r.kind;
    }
    // At control rate the count follows the synths; at scalar rate it stays.
    UnitRig following("NumRunningSynths", {}, {.rate = calc_BufRate});
    // Both counting units are built while the count is 5, so the change to 2 below can tell them
    // apart.
    UnitRig fixedCount("NumRunningSynths", {}, {.rate = calc_ScalarRate});
    w->mNumGraphs = 2;
    following.step();
    fixedCount.step();
    EXPECT_EQ(following.out(0)[0], 2.f);
    EXPECT_EQ(fixedCount.out(0)[0], 5.f);
    w->mSubsampleOffset = savedSubsample;
    w->mNumGraphs = savedGraphs;
    UnitRig audioRate("ControlRate", {}, {.rate = calc_FullRate});
    EXPECT_EQ(audioRate.first()[0], 750.f);
}

// ---- local buffers in real synths ----

class LocalBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = harnessWorld();
        gLog.clear();
        qx_log_set_sink(&captureLog);
    }
    void TearDown() override
    {
        qx_log_set_sink(nullptr);
        // Also removes synths that a test left behind by stopping early. The synths go before the
        // definitions they were made from.
        Group_DeleteAll(world->mTopGroup);
        for (GraphDef* def : defs)
            synth_kit::releaseDef(def);
    }
    // Reads the definition, starts a synth from it and runs one block, so that the unit outputs
    // can be inspected on return. Gives null when the definition cannot be read. The definition
    // stays in defs until TearDown, even if the test deletes the synth.
    Graph* play(const qxgf::Def& inDef)
    {
        GraphDef* def = synth_kit::readDef(world, inDef);
        if (!def)
            return nullptr;
        defs.push_back(def);
        Graph* g = synth_kit::newSynth(world, def, nextId++);
        EngineCore_BeginBlock(world);
        EngineCore_RunBlock(world, 0);
        return g;
    }
    // The unit number is its position in the definition. This reads the first sample of its first
    // output, so the unit must have one.
    float unitOut(Graph* g, int unit) { return g->mUnits[unit]->mOutBuf[0][0]; }

    World* world = nullptr;
    std::vector<GraphDef*> defs;
    int nextId = 2000;
};

// With the maximum first, the units are numbered 0 for it, 1 and 2 for the two buffers, 3 for
// SetBuf, 4 for BufFrames and 5 for ClearBuf. With the maximum last, the others each move down by
// one.
qxgf::Def localDef(float maxBufs, bool maxFirst = true)
{
    qxgf::Def def("locals");
    if (maxFirst)
        def.unit("MaxLocalBufs", qxgf::kScalar, {def.k(maxBufs)}, {qxgf::kScalar});
    // The inputs are channels, then frames: this buffer has 8 samples, and the next has 3 stereo
    // frames, 6 samples.
    int a = def.unit("LocalBuf", qxgf::kScalar, {def.k(1.f), def.k(8.f)}, {qxgf::kScalar});
    int b = def.unit("LocalBuf", qxgf::kScalar, {def.k(2.f), def.k(3.f)}, {qxgf::kScalar});
    def.unit("SetBuf", qxgf::kScalar, {qxgf::U(b), def.k(4.f), def.k(8.f), def.k(5.f), def.k(6.f)}, {qxgf::kScalar});
    def.unit("BufFrames", qxgf::kControl, {qxgf::U(b)}, {qxgf::kControl});
    def.unit("ClearBuf", qxgf::kScalar, {qxgf::U(a)}, {qxgf::kScalar});
    if (!maxFirst)
        def.unit("MaxLocalBufs", qxgf::kScalar, {def.k(maxBufs)}, {qxgf::kScalar});
    return def;
}

TEST_F(LocalBuffers, EachSynthNumbersItsOwnBuffersFromTheWorldCount)
{
    const float first = float(world->mNumSndBufs);
    Graph* g1 = play(localDef(2.f));
    Graph* g2 = play(localDef(1.5f)); // 1.5 + 0.5 = 2 slots
    ASSERT_TRUE(g1 && g2);
    for (Graph* g : {g1, g2}) {
        // Both synths get the same numbers, as each counts its own buffers from the end of the
        // world's. Line by line the checks thus hold for either synth.
        EXPECT_EQ(unitOut(g, 1), first);
        EXPECT_EQ(unitOut(g, 2), first + 1.f);
        EXPECT_EQ(unitOut(g, 4), 3.f); // frames of the second, read through its local number
        EXPECT_EQ(g->localBufNum, 2);
        const SndBuf& b = g->mLocalSndBufs[1];
        EXPECT_EQ(b.samples, 6);
        // The largest power of two within 6 samples is 4, which gives the masks 3 and 2.
        EXPECT_EQ(b.mask, 3);
        EXPECT_EQ(b.mask1, 2);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % 128, 0u);
        // Start 4, count 8 within 6 samples: samples 4 and 5 only.
        EXPECT_EQ(b.data[4], 5.f);
        EXPECT_EQ(b.data[5], 6.f);
        EXPECT_EQ(g->mLocalSndBufs[0].data[7], 0.f);
    }
    // Equal numbers, but separate memory: one synth cannot write into the other's buffer.
    EXPECT_NE(g1->mLocalSndBufs[1].data, g2->mLocalSndBufs[1].data);
    Node_Delete(&g1->mNode);
    Node_Delete(&g2->mNode);
}

TEST_F(LocalBuffers, ClaimsBeyondTheDeclaredMaximumAreRefused)
{
    // 1.4 + 0.5 is cut down to 1 slot, so the first buffer is granted and the second gets -1 for
    // its number.
    Graph* one = play(localDef(1.4f));
    ASSERT_TRUE(one);
    EXPECT_EQ(unitOut(one, 1), float(world->mNumSndBufs));
    EXPECT_EQ(unitOut(one, 2), -1.f);
    EXPECT_EQ(countLog("warning: LocalBuf tried to allocate too many local buffers.\n"), 1);
    EXPECT_EQ(countLog("SetBuf: no valid buffer\n"), 1); // -1 names world buffer 0, never allocated here
    Node_Delete(&one->mNode);

    gLog.clear();
    // Here the maximum is declared after both buffers have asked for a slot. Neither finds one,
    // which gives two warnings.
    Graph* late = play(localDef(2.f, false));
    ASSERT_TRUE(late);
    EXPECT_EQ(unitOut(late, 0), -1.f);
    EXPECT_EQ(countLog("warning: LocalBuf tried to allocate too many local buffers.\n"), 2);
    Node_Delete(&late->mNode);

    qxgf::Def twice("twice");
    twice.unit("MaxLocalBufs", qxgf::kScalar, {twice.k(3.f)}, {qxgf::kScalar});
    twice.unit("MaxLocalBufs", qxgf::kScalar, {twice.k(5.f)}, {qxgf::kScalar});
    gLog.clear();
    Graph* g = play(twice);
    ASSERT_TRUE(g);
    // The first declaration stands and the later 5 is refused, because the slots are already laid
    // out.
    EXPECT_EQ(g->localMaxBufNum, 3);
    EXPECT_EQ(countLog("warning: MaxLocalBufs - maximum number of local buffers is already declared (3) and must "
                       "remain unchanged.\n"),
              1);
    Node_Delete(&g->mNode);

    // A maximum of 0 gives no slots. It is reported as a failed allocation, and the buffer that
    // follows is refused like one beyond the maximum.
    qxgf::Def none("none");
    none.unit("MaxLocalBufs", qxgf::kScalar, {none.k(0.f)}, {qxgf::kScalar});
    none.unit("LocalBuf", qxgf::kScalar, {none.k(1.f), none.k(8.f)}, {qxgf::kScalar});
    gLog.clear();
    Graph* z = play(none);
    ASSERT_TRUE(z);
    EXPECT_EQ(countLog("MaxLocalBufs_Ctor: alloc failed, increase server's RT memory (e.g. via -m)\n"), 1);
    EXPECT_EQ(unitOut(z, 1), -1.f);
    Node_Delete(&z->mNode);
}

TEST_F(LocalBuffers, FreeingASynthReturnsItsLocalBufferMemory)
{
    // Taken before the synth exists, so the comparison after its deletion covers the synth, its
    // slots and the samples of its buffers together.
    const size_t before = World_TotalFree(world);
    Graph* used = play(localDef(2.f));
    ASSERT_TRUE(used);
    Node_Delete(&used->mNode);
    EXPECT_EQ(World_TotalFree(world), before);

    // Slots that were declared but not claimed by any buffer take memory too, and this must also
    // come back with the synth.
    qxgf::Def unused("declared-only");
    unused.unit("MaxLocalBufs", qxgf::kScalar, {unused.k(4.f)}, {qxgf::kScalar});
    Graph* g = play(unused);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->localMaxBufNum, 4);
    Node_Delete(&g->mNode);
    EXPECT_EQ(World_TotalFree(world), before);
}

} // namespace

} // namespace delay_buffer_play_test
