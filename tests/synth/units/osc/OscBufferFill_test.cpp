// Numeric results of the wavetable buffer fills on small buffers, called
// directly with argument bytes as "/b_gen" hands them over.

#include "synth/units/osc/OscFamily.h"
#include "synth/server/QX_MsgIter.h"
#include "QX_SndBuf.h"
#include "QX_World.h"

#include "SynthTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace osc_buffer_fill_test {

namespace {

using synth_kit::OscArgs;

// A buffer record over its own storage.
struct TestBuf {
    // buf.data points into this vector, so its allocation must stay put. Tests that assign store
    // use as many values as the constructor made, and a copied TestBuf would still point at the
    // original's floats.
    std::vector<float> store;
    SndBuf buf{};
    TestBuf(int frames, int channels = 1, float fill = 0.f)
        : store(static_cast<size_t>(frames * channels), fill)
    {
        buf.data = store.data();
        buf.channels = channels;
        buf.frames = frames;
        buf.samples = frames * channels;
    }
    // A pair holds {2 * p - next, next - p}, so its sum is the point p itself: {0.75, -0.5} gives
    // 0.25. The index i counts pairs and must stay below samples / 2.
    float point(int i) const { return store[2 * i] + store[2 * i + 1]; } // wavetable point
};

// A world that holds only the buffers "copy" reaches.
struct BufWorld {
    World world{};
    // These are copies of the SndBuf records, but their data pointers still lead to the TestBuf
    // storage, so the TestBufs must outlive this world. A record's position is its buffer number.
    std::vector<SndBuf> records;
    explicit BufWorld(std::vector<SndBuf*> bufs)
    {
        for (SndBuf* b : bufs)
            records.push_back(*b);
        world.mNumSndBufs = static_cast<uint32>(records.size());
        // Taken only after the loop, because push_back may move the records and leave an earlier
        // pointer dangling.
        world.mSndBufs = records.data();
    }
};

// The world stays null for fills that work on buf alone; the CopyBuf tests pass one so that the
// source buffer number can be looked up.
void runFill(void (*fill)(World*, SndBuf*, qx_msg_iter*), SndBuf* buf, const OscArgs& args,
             World* world = nullptr)
{
    // The bytes need a named string: msg reads from its storage until fill returns.
    const std::string bytes = args.bytes();
    qx_msg_iter msg(static_cast<int32_t>(bytes.size()), bytes.data());
    fill(world, buf, &msg);
}

TEST(OscBufGens, Sine1NormalizedWavetableIsOneCycleWithPeakOne)
{
    TestBuf t(1024);
    runFill(&osc_ugens::SineFill1, &t.buf, OscArgs().i(7).f(1.f));
    float peak = 0.f;
    for (int i = 0; i < 512; ++i) {
        EXPECT_NEAR(t.point(i), std::sin(2.0 * M_PI * i / 512.0), 1e-6) << i;
        // each pair steps to the next point, the last one back to point 0
        const float next = i + 1 < 512 ? t.point(i + 1) : t.point(0);
        EXPECT_NEAR(t.store[2 * i + 1], next - t.point(i), 1e-6) << i;
        peak = std::max(peak, std::fabs(t.point(i)));
    }
    // The 512 points include the exact crest, since i = 128 is a quarter cycle, so the peak is not
    // lost between points.
    EXPECT_FLOAT_EQ(peak, 1.f);
    EXPECT_EQ(t.point(0), 0.f);
}

TEST(OscBufGens, Sine1ArgumentCases)
{
    struct Case {
        const char* name;
        OscArgs args;
        std::vector<float> expect; // plain, 8 samples
    };
    // The value 0.5 matches the prefill of each case's buffer. With flags 0 the sine is added to
    // it, so second runs 0.5, 1.5, 0.5, -0.5 and repeats.
    std::vector<float> second(8), unchanged(8, 0.5f);
    for (int i = 0; i < 8; ++i)
        second[i] = static_cast<float>(0.5 + std::sin(2.0 * M_PI * 2 * i / 8.0));
    const std::vector<Case> cases = {
        {"no_arguments_leave_buffer", OscArgs(), unchanged},
        {"clear_without_amplitudes", OscArgs().i(4), std::vector<float>(8, 0.f)},
        {"zero_first_amplitude_adds_second_harmonic", OscArgs().i(0).f(0.f).f(1.f), second},
        {"string_uses_up_first_harmonic", OscArgs().i(0).s("x").f(1.f), second},
        {"text_in_place_of_flags", OscArgs().s("x"), unchanged},
    };
    for (const Case& c : cases) {
        // A nonzero prefill tells a cleared buffer (0) from an untouched one (0.5).
        TestBuf t(8, 1, 0.5f);
        runFill(&osc_ugens::SineFill1, &t.buf, c.args);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(t.store[i], c.expect[i], 1e-6) << c.name << " sample " << i;
    }
}

TEST(OscBufGens, Sine2AndSine3PlainForms)
{
    TestBuf half(16);
    // Arguments come in pairs of partial and amplitude. Partial 0.5 puts half a cycle in the
    // buffer, reaching 1 at sample 8.
    runFill(&osc_ugens::SineFill2, &half.buf, OscArgs().i(4).f(0.5f).f(1.f));
    TestBuf cosine(16);
    // Arguments come in triples of partial, amplitude and phase; a phase of pi / 2 turns the sine
    // into a cosine.
    runFill(&osc_ugens::SineFill3, &cosine.buf, OscArgs().i(4).f(1.f).f(2.f).f(static_cast<float>(M_PI / 2)));
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(half.store[i], std::sin(M_PI * i / 16.0), 1e-6) << i;
        EXPECT_NEAR(cosine.store[i], 2.0 * std::cos(2.0 * M_PI * i / 16.0), 1e-5) << i;
    }
}

TEST(OscBufGens, MultichannelBufferIsLeftAlone)
{
    TestBuf t(8, 2, 0.25f);
    // Flags 4 clear a mono buffer, as the argument cases show, so intact samples mean the fill
    // returned before clearing.
    runFill(&osc_ugens::SineFill1, &t.buf, OscArgs().i(4).f(1.f));
    runFill(&osc_ugens::ChebyFill, &t.buf, OscArgs().i(4).f(1.f));
    for (float v : t.store)
        EXPECT_EQ(v, 0.25f);
}

TEST(OscBufGens, ChebyWavetableTransferFunctions)
{
    constexpr int N = 16;
    TestBuf identity(2 * N);
    runFill(&osc_ugens::ChebyFill, &identity.buf, OscArgs().i(6).f(1.f));
    for (int i = 0; i < N; ++i)
        EXPECT_NEAR(identity.point(i), -1.0 + 2.0 * i / N, 1e-6) << i;
    // the last pair ends at +1
    EXPECT_NEAR(identity.store[2 * N - 2] + 2.f * identity.store[2 * N - 1], 1.f, 1e-6);

    TestBuf square(2 * N);
    runFill(&osc_ugens::ChebyFill, &square.buf, OscArgs().i(6).f(0.f).f(1.f));
    for (int i = 0; i < N; ++i) {
        const double x = -1.0 + 2.0 * i / N;
        // The second Chebyshev polynomial is 2x^2 - 1. The expected curve is raised by 1, so that
        // zero input maps to zero output.
        EXPECT_NEAR(square.point(i), 2.0 * x * x, 1e-5) << i;
    }
    EXPECT_NEAR(square.point(N / 2), 0.f, 1e-6);
    for (float v : square.store)
        EXPECT_FALSE(std::isnan(v));
}

TEST(OscBufGens, Normalize)
{
    TestBuf half(4);
    half.store = {0.5f, -0.25f, 0.f, 0.1f};
    runFill(&osc_ugens::NormalizeBuf, &half.buf, OscArgs());
    // With no argument the target peak is 1: the peak 0.5 gives a gain of 2. The signs stay.
    EXPECT_EQ(half.store, (std::vector<float>{1.f, -0.5f, 0.f, 0.2f}));

    TestBuf silent(4);
    // The peak is 0 here, so a plain division by it would fill the buffer with NaN.
    runFill(&osc_ugens::NormalizeBuf, &silent.buf, OscArgs());
    EXPECT_EQ(silent.store, std::vector<float>(4, 0.f));

    TestBuf toThree(2, 2);
    toThree.store = {1.f, -2.f, 0.5f, 0.f};
    // One gain serves both channels: the largest magnitude is 2, so it is 3 / 2 = 1.5. Scaled
    // separately, the first channel would start at 3.
    runFill(&osc_ugens::NormalizeBuf, &toThree.buf, OscArgs().f(3.f));
    EXPECT_EQ(toThree.store, (std::vector<float>{1.5f, -3.f, 0.75f, 0.f}));

    // the wavetable peak is taken over the points, every float is scaled
    TestBuf wave(4);
    wave.store = {0.75f, -0.5f, -0.5f, 0.25f}; // points 0.25 and -0.25
    runFill(&osc_ugens::NormalizeWaveBuf, &wave.buf, OscArgs());
    // The point peak 0.25 gives a gain of 4. Using the largest raw float, 0.75, would give only
    // 4/3.
    EXPECT_EQ(wave.store, (std::vector<float>{3.f, -2.f, -2.f, 1.f}));
}

TEST(OscBufGens, CopyCases)
{
    struct Case {
        const char* name;
        OscArgs args; // destination start, source buffer, source start, count
        std::vector<float> expect;
    };
    // With count -1 the shorter remainder decides: from destination 2 and source 1 there are min(6
    // - 2, 4 - 1) = 3 samples to copy. Clipping turns start -3 into 0 and 99 into 3, the last
    // source sample, so just the 4 is copied.
    const std::vector<Case> cases = {
        {"absent_count_copies_nothing", OscArgs().i(0).i(1).i(0), {0, 0, 0, 0, 0, 0}},
        {"count_minus_one_fills_to_shorter_end", OscArgs().i(2).i(1).i(1).i(-1), {0, 0, 2, 3, 4, 0}},
        {"count_limits", OscArgs().i(0).i(1).i(0).i(2), {1, 2, 0, 0, 0, 0}},
        {"starts_clipped", OscArgs().i(-3).i(1).i(99).i(-1), {4, 0, 0, 0, 0, 0}},
        {"unknown_source_is_buffer_0", OscArgs().i(0).i(77).i(0).i(-1), {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        TestBuf dst(6);
        TestBuf src(4);
        src.store = {1, 2, 3, 4};
        BufWorld w({&dst.buf, &src.buf});
        runFill(&osc_ugens::CopyBuf, &dst.buf, c.args, &w.world);
        EXPECT_EQ(dst.store, c.expect) << c.name;
    }

    // Same buffer, overlapping ranges.
    TestBuf self(6);
    self.store = {1, 2, 3, 4, 5, 6};
    BufWorld w({&self.buf});
    // Source and destination are separate records sharing one data pointer. The copy must act as
    // if the source were read first; a plain ascending loop would smear the first sample into {1,
    // 1, 1, 1, 1, 6}.
    runFill(&osc_ugens::CopyBuf, &self.buf, OscArgs().i(1).i(0).i(0).i(4), &w.world);
    EXPECT_EQ(self.store, (std::vector<float>{1, 1, 2, 3, 4, 6}));

    // Channel counts must agree.
    TestBuf stereo(3, 2);
    TestBuf mono(4);
    mono.store = {1, 2, 3, 4};
    BufWorld w2({&stereo.buf, &mono.buf});
    runFill(&osc_ugens::CopyBuf, &stereo.buf, OscArgs().i(0).i(1).i(0).i(-1), &w2.world);
    EXPECT_EQ(stereo.store, std::vector<float>(6, 0.f));
}

TEST(OscBufGens, CantorFillMarksIndicesWithoutDigitOne)
{
    TestBuf t(9, 1, 0.5f);
    runFill(&osc_ugens::CantorFill, &t.buf, OscArgs());
    // In base 3 the indices 0, 2, 6 and 8 are 00, 02, 20 and 22, the ones without a digit 1. They
    // gain 1 on top of the existing 0.5; the others keep their value.
    EXPECT_EQ(t.store, (std::vector<float>{1.5f, 0.5f, 1.5f, 0.5f, 0.5f, 0.5f, 1.5f, 0.5f, 1.5f}));
}

TEST(OscBufGens, EmptyBuffersAreLeftAlone)
{
    SndBuf empty{};
    // One channel gets the record past the mono check, so the zero length itself has to stop a
    // fill from touching the null data.
    empty.channels = 1;
    for (auto fill : {&osc_ugens::SineFill1, &osc_ugens::ChebyFill, &osc_ugens::NormalizeBuf,
                      &osc_ugens::NormalizeWaveBuf, &osc_ugens::CantorFill})
        runFill(fill, &empty, OscArgs().i(7).f(1.f));
    EXPECT_EQ(empty.data, nullptr);
}

} // namespace

} // namespace osc_buffer_fill_test
