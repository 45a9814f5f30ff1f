// Everyday forms of a unit's sample-read inputs through the real server
// program: a control on Lag.ar, a control-rate modulator under a filter, a
// crossfade all the way to one side, oscillators with an audio-rate
// frequency, Trig.ar with an audio-rate trigger, units whose output takes
// the buffer of an input and TDuty.ar pulling its step lengths. Each synth
// records the form and what it must equal side by side into a buffer, read
// back with "/b_getn".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;
using qxgf::Input;
using qxgf::kAudio;
using qxgf::kControl;
using qxgf::U;

namespace input_forms_test {

namespace {

constexpr int kFrames = 2048;
constexpr int kChunk = 512;

// Records inA and inB into buffer 0 and frees the synth once it is full.
std::string recording(qxgf::Def& ioDef, Input inA, Input inB)
{
    ioDef.unit("RecordBuf", kAudio,
               {ioDef.k(0.f), ioDef.k(0.f), ioDef.k(1.f), ioDef.k(0.f), ioDef.k(1.f), ioDef.k(0.f), ioDef.k(1.f),
                ioDef.k(2.f), inA, inB},
               {});
    return qxgf::file({ioDef});
}

class InputForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start({"-z", "64", "-S", "48000"})) << server.err();
        ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/b_alloc").i(0).i(kFrames).i(2).bytes(), "/done")) << server.err();
    }
    void TearDown() override { server.stop(); }

    std::optional<osc_test::Parsed> ask(const std::string& inPacket, const std::string& inReply)
    {
        return e2e::askServer(client, server.port(), inPacket, inReply, 3000ms);
    }

    // Plays the definition until its recorder ends and gives both channels.
    void play(const std::string& inDef, const std::string& inName, std::vector<float>& outA, std::vector<float>& outB)
    {
        ASSERT_TRUE(ask(Msg("/d_recv").b(inDef).bytes(), "/done")) << server.err();
        ASSERT_TRUE(ask(Msg("/s_new").s(inName).i(++id).i(1).i(0).bytes(), "/n_go")) << server.err();
        ASSERT_TRUE(client.receiveAddress("/n_end", 3000ms)) << inName << ": the recorder did not fill its buffer";
        outA.clear();
        outB.clear();
        for (int at = 0; at < 2 * kFrames; at += kChunk) {
            auto r = ask(Msg("/b_getn").i(0).i(at).i(kChunk).bytes(), "/b_setn");
            ASSERT_TRUE(r && r->ok && r->args.size() == 3u + kChunk) << server.err();
            for (int k = 0; k < kChunk; ++k)
                ((at + k) % 2 ? outB : outA).push_back(r->f(3 + size_t(k)));
        }
    }

    ServerProcess server;
    UdpClient client;
    int id = 3000;
};

double rms(const std::vector<float>& x)
{
    double sum = 0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(sum / double(x.size()));
}

void expectSame(const std::vector<float>& inGot, const std::vector<float>& inWant, const char* inWhat)
{
    ASSERT_EQ(inGot.size(), inWant.size());
    for (size_t i = 0; i < inGot.size(); ++i)
        ASSERT_NEAR(inGot[i], inWant[i], 1e-6) << inWhat << ", frame " << i;
}

// Lag.ar of a synth control at 4 is 4 throughout; a filter over a
// control-rate sine plays what it plays over K2A.ar of that sine.
TEST_F(InputForms, ControlRateSignalsIntoFiltersPlayAsTheirK2A)
{
    std::vector<float> a, b;
    qxgf::Def lag("lag-of-control");
    lag.control(4.f, "level");
    const int ctl = lag.unit("Control", kControl, {}, {kControl}, 0);
    const int lagged = lag.unit("Lag", kAudio, {U(ctl), lag.k(0.01f)}, {kAudio});
    const int plain = lag.unit("K2A", kAudio, {U(ctl)}, {kAudio});
    play(recording(lag, U(lagged), U(plain)), "lag-of-control", a, b);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], 4.f) << "frame " << i;

    qxgf::Def lpf("lpf-of-control");
    const int sine = lpf.unit("SinOsc", kControl, {lpf.k(20.f), lpf.k(0.f)}, {kControl});
    const int direct = lpf.unit("LPF", kAudio, {U(sine), lpf.k(1000.f)}, {kAudio});
    const int k2a = lpf.unit("K2A", kAudio, {U(sine)}, {kAudio});
    const int viaK2A = lpf.unit("LPF", kAudio, {U(k2a), lpf.k(1000.f)}, {kAudio});
    play(recording(lpf, U(direct), U(viaK2A)), "lpf-of-control", a, b);
    EXPECT_GT(rms(a), 0.1);
    expectSame(a, b, "LPF.ar of a control-rate sine");
}

// XFade2.ar(sig, 0, -1) is all of sig, not silence.
TEST_F(InputForms, ACrossfadeToOneSideGivesThatSide)
{
    std::vector<float> a, b;
    qxgf::Def fade("xfade-to-a");
    const int sine = fade.unit("SinOsc", kAudio, {fade.k(440.f), fade.k(0.f)}, {kAudio});
    const int xf = fade.unit("XFade2", kAudio, {U(sine), fade.k(0.f), fade.k(-1.f), fade.k(1.f)}, {kAudio});
    play(recording(fade, U(xf), U(sine)), "xfade-to-a", a, b);
    EXPECT_GT(rms(b), 0.5);
    expectSame(a, b, "XFade2 to A");
}

// LFSaw.ar and Impulse.ar of DC.ar(f), read by them alone, play as the
// constant frequency f does; a modulated LFSaw stays in its range and plays.
TEST_F(InputForms, OscillatorsFollowAnAudioRateFrequency)
{
    std::vector<float> a, b;
    for (const char* kind : {"LFSaw", "Impulse"}) {
        SCOPED_TRACE(kind);
        const std::string name = std::string(kind) + "-of-dc";
        qxgf::Def d(name);
        const float f = std::string(kind) == "LFSaw" ? 440.f : 100.f;
        const int dc = d.unit("DC", kAudio, {d.k(f)}, {kAudio});
        const int perSample = d.unit(kind, kAudio, {U(dc), d.k(0.f)}, {kAudio});
        const int constant = d.unit(kind, kAudio, {d.k(f), d.k(0.f)}, {kAudio});
        play(recording(d, U(perSample), U(constant)), name, a, b);
        if (f == 100.f) {
            // One impulse every 480 frames.
            int impulses = 0;
            for (float v : b)
                impulses += v != 0.f;
            EXPECT_EQ(impulses, 5);
        } else {
            EXPECT_GT(rms(b), 0.5);
        }
        expectSame(a, b, kind);
    }

    qxgf::Def mod("lfsaw-modulated");
    const int lfo = mod.unit("SinOsc", kAudio, {mod.k(2.f), mod.k(0.f)}, {kAudio});
    const int freq = mod.unit("MulAdd", kAudio, {U(lfo), mod.k(10.f), mod.k(440.f)}, {kAudio});
    const int saw = mod.unit("LFSaw", kAudio, {U(freq), mod.k(0.f)}, {kAudio});
    play(recording(mod, U(saw), U(lfo)), "lfsaw-modulated", a, b);
    EXPECT_GT(rms(a), 0.5);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_LE(std::fabs(a[i]), 1.f) << "frame " << i;
}

// Trig.ar(DC.ar(1), 0.005) fires once, at the trigger's rise: one pulse of
// 240 frames at 48 kHz, the same as Trig.ar(1, 0.005).
TEST_F(InputForms, TrigFiresAtAnAudioRateTriggersRisingEdge)
{
    std::vector<float> a, b;
    qxgf::Def d("trig-of-dc");
    const int dc = d.unit("DC", kAudio, {d.k(1.f)}, {kAudio});
    const int perSample = d.unit("Trig", kAudio, {U(dc), d.k(0.005f)}, {kAudio});
    const int constant = d.unit("Trig", kAudio, {d.k(1.f), d.k(0.005f)}, {kAudio});
    play(recording(d, U(perSample), U(constant)), "trig-of-dc", a, b);
    int high = 0;
    for (float v : a)
        high += v != 0.f;
    EXPECT_EQ(high, 240);
    expectSame(a, b, "Trig.ar of DC.ar(1)");
}

// inCentre + inDepth * SinOsc.ar(inFreq).
Input modulated(qxgf::Def& d, float inFreq, float inDepth, float inCentre)
{
    const int s = d.unit("SinOsc", kAudio, {d.k(inFreq), d.k(0.f)}, {kAudio});
    return U(d.unit("MulAdd", kAudio, {U(s), d.k(inDepth), d.k(inCentre)}, {kAudio}));
}

// LFPulse, Peak, RunningMin, RunningMax, T2A and Ramp with an audio-rate
// input that only they read, so their output may take its buffer, play as
// the same unit whose input is read again after it: two copies of one
// chain in one synth, side by side in the recording.
TEST_F(InputForms, UnitsPlayTheSameWhicheverInputsBufferTheirOutputTakes)
{
    struct Case {
        const char* kind;
        size_t tested;
        // The unit's inputs, made afresh for each copy.
        std::vector<Input> (*inputs)(qxgf::Def&);
    };
    const Case cases[] = {
        {"LFPulse", 0,
         [](qxgf::Def& d) { return std::vector<Input>{modulated(d, 3.f, 44.f, 440.f), d.k(0.f), d.k(0.5f)}; }},
        {"Peak", 1,
         [](qxgf::Def& d) {
             return std::vector<Input>{modulated(d, 30.f, 1.f, 0.f),
                                       U(d.unit("Impulse", kAudio, {d.k(50.f), d.k(0.f)}, {kAudio}))};
         }},
        {"RunningMin", 1,
         [](qxgf::Def& d) {
             return std::vector<Input>{modulated(d, 30.f, 1.f, 0.f),
                                       U(d.unit("Impulse", kAudio, {d.k(50.f), d.k(0.f)}, {kAudio}))};
         }},
        {"RunningMax", 1,
         [](qxgf::Def& d) {
             return std::vector<Input>{modulated(d, 30.f, 1.f, 0.f),
                                       U(d.unit("Impulse", kAudio, {d.k(50.f), d.k(0.f)}, {kAudio}))};
         }},
        {"T2A", 0, [](qxgf::Def& d) { return std::vector<Input>{modulated(d, 37.f, 1.f, 0.f), d.k(0.f)}; }},
        {"Ramp", 1,
         [](qxgf::Def& d) {
             return std::vector<Input>{modulated(d, 5.f, 1.f, 0.f), modulated(d, 2.f, 0.005f, 0.01f)};
         }},
    };
    std::vector<float> a, b;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string name = std::string(c.kind) + "-in-its-input";
        qxgf::Def d(name);
        const auto alone = c.inputs(d);
        const int shared = d.unit(c.kind, kAudio, alone, {kAudio});
        const auto apart = c.inputs(d);
        const int separate = d.unit(c.kind, kAudio, apart, {kAudio});
        // Read after the units: every input but the tested one of the first
        // copy, every input of the second.
        for (size_t i = 0; i < alone.size(); ++i) {
            if (alone[i].unit >= 0 && i != c.tested)
                d.unit("Out", kAudio, {d.k(64.f), alone[i]}, {});
            if (apart[i].unit >= 0)
                d.unit("Out", kAudio, {d.k(64.f), apart[i]}, {});
        }
        play(recording(d, U(shared), U(separate)), name, a, b);
        float peak = 0.f;
        for (float v : b)
            peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.1f) << "the copy apart from its input is silent";
        expectSame(a, b, c.kind);
    }
}

// A demand-rate unit on an input the unit pulls at a sample, TDuty's step
// length here, is taken: steps of 0.01 s are 480 frames apart.
TEST_F(InputForms, ADemandRateUnitIsTakenWhereTheUnitPullsIt)
{
    std::vector<float> a, b;
    qxgf::Def d("tduty-of-dseq");
    const int lengths = d.unit("Dseq", qxgf::kDemand, {d.k(100.f), d.k(0.01f)}, {qxgf::kDemand});
    const int tduty = d.unit("TDuty", kAudio, {U(lengths), d.k(0.f), d.k(0.f), d.k(1.f), d.k(0.f)}, {kAudio});
    const int steady = d.unit("TDuty", kAudio, {d.k(0.01f), d.k(0.f), d.k(0.f), d.k(1.f), d.k(0.f)}, {kAudio});
    play(recording(d, U(tduty), U(steady)), "tduty-of-dseq", a, b);
    int steps = 0;
    for (float v : a)
        steps += v != 0.f;
    EXPECT_EQ(steps, (kFrames + 479) / 480);
    expectSame(a, b, "TDuty.ar of a Dseq of durations");
}

// A demand-rate unit on an input read sample by sample fits no form: the
// definition is refused, with the unit and the input named.
TEST_F(InputForms, ADemandRateUnitReadSampleBySampleIsRefused)
{
    qxgf::Def d("demand-into-out");
    const int seq = d.unit("Dseq", qxgf::kDemand, {d.k(1.f), d.k(1.f), d.k(2.f)}, {qxgf::kDemand});
    d.unit("Out", kAudio, {d.k(0.f), U(seq)}, {});
    auto r = ask(Msg("/d_recv").b(qxgf::file({d})).bytes(), "/fail");
    ASSERT_TRUE(r && r->args.size() >= 2u) << server.err();
    EXPECT_EQ(r->s(0), "/d_recv");
    EXPECT_EQ(r->s(1), "demand-into-out: unit 1 Out input 1: a demand-rate unit cannot be read sample by sample");
}

} // namespace

} // namespace input_forms_test
