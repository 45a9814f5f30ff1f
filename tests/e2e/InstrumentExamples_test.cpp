// The four examples a piece is built from (examples/sequence.py, sampler.py,
// effects.py, live_control.py), each run against the real server and judged
// on the recording it says it made: where the notes start, their pitch and
// their levels. Each example ends on the server's own events ("/n_end"), so
// these tests wait for nothing but the example's exit.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;

namespace instrument_examples_test {

namespace {

constexpr double kRate = 48000.0;

struct Recording {
    std::vector<float> left;
    std::vector<float> right;
};

// Runs the example against a fresh headless server on that transport (the
// rows of CommandTransports), from a folder of its own, with a relative
// --out: the server writes the take into its file root, and the example
// prints the name it gave. `root` may hold files the example names.
Recording runExample(const std::string& script, const char* transport, const std::vector<std::string>& extra = {},
                     const std::function<void(const std::string& root)>& prepare = {}) {
    Recording rec;
    const std::string python = "/usr/bin/python3";
    EXPECT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    const e2e::CommandTransport& t = e2e::commandTransport(transport);
    e2e::TempDir dir("example"), root("example-root"), elsewhere("example-client");
    if (prepare) prepare(root.path);

    e2e::ServerProcess server;
    EXPECT_TRUE(t.start(server, dir, {"--file-root", root.path})) << server.err();
    std::vector<std::string> args{std::string(CORV_SOURCE_DIR) + "/examples/" + script, "--out", "take.wav"};
    for (const std::string& o : t.exampleOptions(server, dir)) args.push_back(o);
    args.insert(args.end(), extra.begin(), extra.end());
    const e2e::RunResult run = e2e::runToExit(args, 60s, python, {}, elsewhere.path);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(run.status, 0) << run.err << server.err();
    EXPECT_EQ(run.out, "take.wav\n") << "it says where the file is";

    SF_INFO info{};
    if (SNDFILE* f = sf_open((root / "take.wav").c_str(), SFM_READ, &info)) {
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, int(kRate));
        std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
        sf_readf_float(f, frames.data(), info.frames);
        sf_close(f);
        for (sf_count_t i = 0; info.channels == 2 && i < info.frames; ++i) {
            rec.left.push_back(frames[size_t(i) * 2]);
            rec.right.push_back(frames[size_t(i) * 2 + 1]);
        }
    } else {
        ADD_FAILURE() << "no recording in the root: " << sf_strerror(nullptr);
    }
    return rec;
}

// Where sound follows at least `quiet` samples below the threshold.
std::vector<size_t> onsets(const std::vector<float>& x, size_t quiet, float threshold = 1e-4f) {
    std::vector<size_t> at;
    size_t silent = quiet;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > threshold) {
            if (silent >= quiet) at.push_back(i);
            silent = 0;
        } else {
            ++silent;
        }
    }
    return at;
}

float peak(const std::vector<float>& x, size_t from, size_t to) {
    float p = 0.f;
    for (size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

std::vector<float> slice(const std::vector<float>& x, size_t from, size_t to) {
    return {x.begin() + long(std::min(from, x.size())), x.begin() + long(std::min(to, x.size()))};
}

// The fundamental of a periodic stretch that is not a plain sine: the first
// lag whose normalised autocorrelation comes within 10% of the best one
// between 50 Hz and 2 kHz (the first, so that twice the period does not win).
double fundamental(const std::vector<float>& x) {
    const size_t shortest = size_t(kRate / 2000.0), longest = size_t(kRate / 50.0);
    if (x.size() < 2 * longest) return 0;
    std::vector<double> r(longest + 1, 0.0);
    double best = 0;
    for (size_t lag = shortest; lag <= longest; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i + lag < x.size(); ++i) {
            xy += double(x[i]) * x[i + lag];
            xx += double(x[i]) * x[i];
            yy += double(x[i + lag]) * x[i + lag];
        }
        r[lag] = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        best = std::max(best, r[lag]);
    }
    for (size_t lag = shortest + 1; lag < longest; ++lag)
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) return kRate / double(lag);
    return 0;
}

double midiToHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

}  // namespace

// Sixteen steps on time-tagged bundles, each a filtered saw with a
// percussive envelope that frees its synth: 6,000 samples apart to within
// the clock's pull, on their own samples, at their notes' pitch, and each
// faded out before the next.
TEST(InstrumentExamples, SequenceStepsLandOnTheirSamplesAtTheirPitch) {
    const Recording rec = runExample("sequence.py", "TCP");
    const std::vector<int> notes{45, 52, 57, 60, 45, 52, 55, 59, 43, 50, 55, 59, 43, 50, 57, 64};
    const std::vector<size_t> at = onsets(rec.left, 1000);
    ASSERT_EQ(at.size(), notes.size());
    std::vector<size_t> inBlock;
    for (size_t n = 0; n < at.size(); ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        inBlock.push_back(at[n] % 128);
        if (n > 0) {
            EXPECT_NEAR(double(at[n] - at[n - 1]), 6000.0, 64.0);
        }
        const double f = fundamental(slice(rec.left, at[n] + 100, at[n] + 2500));
        EXPECT_NEAR(f / midiToHz(notes[size_t(n)]), 1.0, 0.02) << f << " Hz";
        const float top = peak(rec.left, at[n], at[n] + 1500);
        EXPECT_GT(top, 0.05f);
        EXPECT_LT(top, 0.6f);
        EXPECT_LT(peak(rec.left, at[n] + 5000, at[n] + 5900), 0.01f * top) << "the envelope has faded";
    }
    std::sort(inBlock.begin(), inBlock.end());
    EXPECT_GE(std::unique(inBlock.begin(), inBlock.end()) - inBlock.begin(), 4) << "not on block starts";
}

// Half a second at 440 Hz, then half a second at 660 Hz, 16-bit mono at
// 44.1 kHz, at half of full scale.
void writeTwoTones(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames;
    double phase = 0;
    for (int n = 0; n < 44100; ++n) {
        frames.push_back(float(0.5 * std::sin(phase)));
        phase += 2 * M_PI * (n < 22050 ? 440.0 : 660.0) / 44100.0;
    }
    sf_writef_float(f, frames.data(), sf_count_t(frames.size()));
    sf_close(f);
}

// 440 Hz then 660 Hz, played at rate 1, 2 and -1: the right length and
// pitch each time, backwards the halves swapped, at the level of the sample
// times the amp. Made by the server itself ("/b_gen", so that a server on
// another machine plays it too), and read from a 44.1 kHz file the example
// names relative to the root, where BufRateScale keeps its length and pitch
// on a 48 kHz server.
TEST(InstrumentExamples, SamplerPlaysItsSampleAtThreeRates) {
    struct Source {
        const char* what;
        const char* transport;
        std::vector<std::string> extra;
        std::function<void(const std::string&)> prepare;
    };
    const Source sources[] = {
        {"made by the server", "UnixStream", {}, {}},
        {"a file in the root", "TCP", {"--sample", "tones.wav"},
         [](const std::string& root) { writeTwoTones(root + "/tones.wav"); }},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        const Recording rec = runExample("sampler.py", source.transport, source.extra, source.prepare);
        const std::vector<size_t> at = onsets(rec.left, 2000);
        ASSERT_EQ(at.size(), 3u);
        struct Play {
            double seconds;
            double firstHz, secondHz;
        };
        const Play plays[] = {{1.0, 440, 660}, {0.5, 880, 1320}, {1.0, 660, 440}};
        for (size_t n = 0; n < 3; ++n) {
            SCOPED_TRACE("play " + std::to_string(n));
            size_t end = at[n];
            while (end < rec.left.size() && peak(rec.left, end, end + 64) > 1e-4f) end += 64;
            const double frames = plays[n].seconds * kRate;
            EXPECT_NEAR(double(end - at[n]), frames, 256.0) << "BufRateScale keeps the file's length";
            const size_t half = size_t(frames / 2);
            const e2e::ToneFigures first =
                e2e::measureTone(slice(rec.left, at[n] + 480, at[n] + half - 480), kRate);
            const e2e::ToneFigures second =
                e2e::measureTone(slice(rec.left, at[n] + half + 480, at[n] + 2 * half - 480), kRate);
            EXPECT_NEAR(first.frequency, plays[n].firstHz, 3.0);
            EXPECT_NEAR(second.frequency, plays[n].secondHz, 3.0);
            EXPECT_NEAR(first.rms, 0.25 / std::sqrt(2.0), 0.01);
            EXPECT_EQ(rec.left[at[n] + 1000], rec.right[at[n] + 1000]);
        }
    }
}

// Two pings through an echo and a reverb in an effects group after the
// sources group: each ping at its pitch, its echo half a second later at
// half its level, and between them the reverb's tail, not silence.
TEST(InstrumentExamples, EffectsRunAfterTheirSourceOnTheBus) {
    const Recording rec = runExample("effects.py", "UnixStream");
    // Only the dry pings reach 0.2; their echoes and the tail stay below.
    const std::vector<size_t> pings = onsets(rec.left, 9600, 0.2f);
    ASSERT_EQ(pings.size(), 2u) << "two pings, each followed by its echo and tail";
    for (size_t loud : pings) {
        const size_t at = loud - 100;  // the ping's attack takes 96 samples
        const float dry = peak(rec.left, at, at + 4800);
        const float echo = peak(rec.left, at + 24000 - 480, at + 24000 + 4800);
        const float tail = peak(rec.left, at + 14400, at + 21600);
        EXPECT_NEAR(dry, 0.4f * 0.75f, 0.05f) << "the ping through the reverb's dry part";
        EXPECT_NEAR(echo / dry, 0.5f, 0.1f);
        EXPECT_GT(tail, 1e-4f) << "the reverb rings between ping and echo";
        EXPECT_LT(tail, 0.2f * dry);
        EXPECT_NEAR(e2e::measureTone(slice(rec.left, at + 200, at + 2000), kRate).frequency, 880.0, 5.0);
    }
    EXPECT_LT(peak(rec.left, rec.left.size() - 4800, rec.left.size()), 1e-3f) << "the recording outlasts the tail";
}

// One synth changed while it plays: 440 Hz, "/n_set" 660 Hz, "/n_map" to a
// bus at 550 Hz and then 330 Hz, in that order; then the gate is closed and
// the release fades it to nothing (the done action's "/n_end" let the
// example end).
TEST(InstrumentExamples, LiveControlChangesTheRunningSynth) {
    const Recording rec = runExample("live_control.py", "UDP");
    ASSERT_GT(rec.left.size(), size_t(kRate));
    const size_t window = 2400;
    std::vector<double> held;  // each pitch that lasted three windows or more
    double run = 0;
    int length = 0;
    for (size_t at = 0; at + window <= rec.left.size(); at += window) {
        const double f = e2e::measureTone(slice(rec.left, at, at + window), kRate).frequency;
        if (run > 0 && std::fabs(f - run) < 2.0) {
            if (++length == 3) held.push_back(run);
        } else {
            run = f;
            length = 1;
        }
    }
    ASSERT_EQ(held.size(), 4u);
    const double expected[] = {440, 660, 550, 330};
    for (size_t n = 0; n < 4; ++n) EXPECT_NEAR(held[n], expected[n], 2.0) << "setting " << n;
    EXPECT_NEAR(peak(rec.left, 4800, 9600), 0.3f, 0.01f);
    // The release: 0.3 s from the sustained level down to silence.
    size_t last = rec.left.size();
    while (last > 0 && std::fabs(rec.left[last - 1]) < 1e-4f) --last;
    ASSERT_GT(last, size_t(0.4 * kRate));
    const float early = peak(rec.left, last - 13200, last - 12000);
    const float late = peak(rec.left, last - 2400, last - 1200);
    EXPECT_GT(early, 0.15f);
    EXPECT_LT(late, 0.5f * early);
}

// A run the server refuses half-way (the reverb's node id is another
// client's) says which command was refused and why, and leaves nothing of
// its own behind: no group, no synth, no recording, so that its next run
// meets only what others made.
TEST(InstrumentExamples, ARefusedEffectsRunNamesTheCommandAndLeavesNoNode) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0);
    e2e::TempDir dir("effects-refused");
    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    e2e::UdpClient other;
    other.send(server.port(), osc_test::Msg("/g_new").i(2202).i(0).i(0).bytes());
    other.send(server.port(), osc_test::Msg("/sync").i(1).bytes());
    ASSERT_TRUE(other.receiveAddress("/synced", 5s));

    const e2e::RunResult run =
        e2e::runToExit({std::string(CORV_SOURCE_DIR) + "/examples/effects.py", "--port", std::to_string(server.port()),
                        "--out", dir / "fx.wav"},
                       30s, python);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "the server refused /s_new: duplicate node ID: 2202\n");

    other.send(server.port(), osc_test::Msg("/g_queryTree").i(0).i(0).bytes());
    const auto tree = other.receiveAddress("/g_queryTree.reply", 5s);
    ASSERT_TRUE(tree);
    // Only the other client's group: flag, root 0 with one child, 2202 with none.
    EXPECT_EQ(*tree, osc_test::Msg("/g_queryTree.reply").i(0).i(0).i(1).i(2202).i(0).bytes());
    other.send(server.port(), osc_test::Msg("/corvantine/record/stop").bytes());
    const auto stop = other.receiveAddress("/corvantine/record/stop.reply", 5s);
    ASSERT_TRUE(stop);
    EXPECT_EQ(osc_test::parse(*stop).i(0), 0) << "no recording was left running";
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace instrument_examples_test
