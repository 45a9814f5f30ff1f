// A gated sine played through the headless engine and recorded to a file:
// the whole path from "/d_recv" and "/s_new" through the units, the bus, the
// audio source and the recorder, judged on the samples that come out.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CorvantineEngine.h"
#include "HeadlessEngine.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace enveloped_tone_test {

namespace {

constexpr double kRate = 48000.0;
constexpr double kFreq = 440.0;
constexpr float kAmp = 0.5f;
constexpr double kAttack = 0.05;
constexpr double kRelease = 0.1;

// Control freq/amp/gate -> SinOsc * EnvGen (attack, sustain, release,
// freeing the synth when it has faded) -> Out bus 0.
std::string envelopedToneDefinition() {
    qxgf::Def def("enveloped-tone");
    def.control(220.f, "freq");
    def.control(kAmp, "amp");
    def.control(0.f, "gate");
    const int ctl = def.unit("Control", qxgf::kControl, {},
                             {qxgf::kControl, qxgf::kControl, qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int env = def.unit("EnvGen", qxgf::kAudio,
                             {qxgf::U(ctl, 2), qxgf::U(ctl, 1), def.k(0.f), def.k(1.f),
                              def.k(2.f),  // done action: free the synth
                              def.k(0.f),  // initial level
                              def.k(2.f),  // stages
                              def.k(1.f),  // release node: hold at the end of the attack
                              def.k(-99.f),
                              def.k(1.f), def.k(float(kAttack)), def.k(1.f), def.k(0.f),
                              def.k(0.f), def.k(float(kRelease)), def.k(1.f), def.k(0.f)},
                             {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(env)},
                             {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul)}, {});
    return qxgf::file({def});
}

struct Recording {
    std::vector<float> left, right;
};

struct EnvelopedTone : HeadlessEngine {
    void SetUp() override {
        HeadlessEngine::SetUp();
        if (HasFatalFailure()) return;
        dir = std::filesystem::temp_directory_path() /
              ("corv-tone-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);  // the recorder makes no folders
    }
    void TearDown() override {
        engine.stopRecording();
        HeadlessEngine::TearDown();
        std::filesystem::remove_all(dir);
    }

    // True once a reply with this address (and, when given, first string
    // argument) has arrived.
    bool await(const std::string& address, const std::string& first = {}) {
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& r : replies) {
                    if (std::string(r.c_str()) != address) continue;
                    if (first.empty()) return true;
                    const auto p = osc_test::parse(r);
                    if (!p.args.empty() && std::holds_alternative<std::string>(p.args[0]) &&
                        p.s(0) == first)
                        return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    static Recording read(const std::string& path) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        Recording rec;
        if (f == nullptr) return rec;
        std::vector<float> v(size_t(info.frames) * size_t(info.channels));
        sf_readf_float(f, v.data(), info.frames);
        sf_close(f);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, int(kRate));
        for (size_t i = 0; i + 1 < v.size(); i += 2) {
            rec.left.push_back(v[i]);
            rec.right.push_back(v[i + 1]);
        }
        return rec;
    }

    std::filesystem::path dir;
};

// Largest magnitude over [from, to).
float peak(const std::vector<float>& x, size_t from, size_t to) {
    float m = 0.f;
    for (size_t i = from; i < to && i < x.size(); ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

TEST_F(EnvelopedTone, GatedSinePlaysWithAttackSustainReleaseAndThenSilence) {
    send(Msg("/notify").i(1).bytes());
    ASSERT_TRUE(await("/done", "/notify"));
    send(Msg("/d_recv").b(envelopedToneDefinition()).bytes());
    ASSERT_TRUE(await("/done", "/d_recv"));

    const std::string path = (dir / "tone.wav").string();
    auto started = engine.startRecording(path, "wav", 32);
    ASSERT_TRUE(started.success) << started.error;
    ASSERT_TRUE(renderSeconds(0.02));  // some silence before the synth
    send(Msg("/s_new").s("enveloped-tone").i(1000).i(0).i(0)
             .s("freq").f(float(kFreq)).s("gate").f(1.f).bytes());
    ASSERT_TRUE(await("/n_go"));
    ASSERT_TRUE(renderSeconds(0.3));
    send(Msg("/n_set").i(1000).s("gate").f(0.f).bytes());
    const bool ended = await("/n_end");
    EXPECT_TRUE(renderSeconds(0.06));  // silence after the node has gone
    auto stopped = engine.stopRecording();
    ASSERT_TRUE(stopped.success) << stopped.error;
    ASSERT_TRUE(ended) << "the envelope's done action did not free the synth";

    const Recording rec = read(path);
    const auto& x = rec.left;
    ASSERT_GT(x.size(), size_t(0.4 * kRate));
    EXPECT_EQ(peak(rec.right, 0, rec.right.size()), 0.f) << "only bus 0 is written";

    // The first and last sounding samples bound the synth's life.
    const auto isSound = [](float v) { return std::fabs(v) > 1e-6f; };
    const size_t onset = size_t(std::find_if(x.begin(), x.end(), isSound) - x.begin());
    ASSERT_LT(onset, x.size()) << "nothing was played";
    const size_t last = x.size() - 1 - size_t(std::find_if(x.rbegin(), x.rend(), isSound) - x.rbegin());
    const size_t attackEnd = onset + size_t(kAttack * kRate);
    const size_t releaseStart = last + 1 - size_t(kRelease * kRate);
    ASSERT_GT(releaseStart, attackEnd + size_t(0.15 * kRate)) << "the sustain was cut short";

    // Silence after the node ended, and long enough to see it.
    EXPECT_GE(x.size() - last, size_t(0.02 * kRate));

    // Attack: a linear rise from ~0 to the amplitude over 50 ms. One period
    // of the tone is about 109 samples; windows of 2 ms catch the envelope.
    const size_t w = size_t(0.002 * kRate);
    EXPECT_LT(peak(x, onset, onset + w), 0.05f * kAmp);
    for (double frac : {0.25, 0.5, 0.75}) {
        const size_t at = onset + size_t(frac * kAttack * kRate);
        EXPECT_NEAR(peak(x, at - w / 2, at + w / 2) / kAmp, frac, 0.06) << "attack at " << frac;
    }

    // Sustain: full amplitude, and the pitch from the zero crossings.
    const size_t susFrom = attackEnd + w, susTo = releaseStart - w;
    EXPECT_NEAR(peak(x, susFrom, susTo), kAmp, 0.01 * kAmp);
    double firstCross = -1.0, lastCross = -1.0;
    int crossings = 0;
    for (size_t i = susFrom + 1; i < susTo; ++i) {
        if (x[i - 1] < 0.f && x[i] >= 0.f) {
            const double t = double(i - 1) + double(x[i - 1]) / double(x[i - 1] - x[i]);
            if (firstCross < 0.0) firstCross = t;
            lastCross = t;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 50);
    const double measured = double(crossings - 1) * kRate / (lastCross - firstCross);
    EXPECT_NEAR(measured, kFreq, 0.01 * kFreq);

    // Release: a fall from the amplitude to silence over 100 ms.
    for (double frac : {0.25, 0.5, 0.75}) {
        const size_t at = releaseStart + size_t(frac * kRelease * kRate);
        EXPECT_NEAR(peak(x, at - w / 2, at + w / 2) / kAmp, 1.0 - frac, 0.06) << "release at " << frac;
    }
    EXPECT_LT(peak(x, last + 1 - w, last + 1), 0.05f * kAmp);
}

}  // namespace

}  // namespace enveloped_tone_test
