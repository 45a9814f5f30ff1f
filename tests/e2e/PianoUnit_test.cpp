// The sampled piano through the real server program: a table written by the
// test is loaded with --piano-wavetable, a note is recorded into a buffer and
// read back over UDP; a table too short for the keygroups is refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace piano_unit_test {

namespace {

// Each test builds a PianoFile, whose constructor writes the raw table to a fresh temporary
// folder, and hands its path to a server process. The first then drives the server in order:
// notifications on, buffer allocated, definition sent, synth started, its end awaited, buffer read
// back. The second checks only the log. The file has to outlive the server's loading of it, so it
// is declared before the server.
constexpr double kPi = 3.14159265358979323846;

// Keygroup 8 (recorded note 67, from sample 391752) holds its note as a sine;
// everything else is silence.
struct PianoFile {
    explicit PianoFile(size_t inSamples) {
        char tmpl[] = "/tmp/corv-piano-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        path = dir + "/piano.raw";
        std::vector<int16_t> t(inSamples, 0);
        // Note 67 is two semitones below 440 Hz, about 392 Hz. At 22050 samples a second that is a
        // period of about 56.25 samples; the definition asks for 440 Hz, so the stored tone must
        // be transposed up.
        const double hz = 440.0 * std::pow(2.0, -2.0 / 12.0);
        for (size_t p = 391752; p < 436917 && p < inSamples; ++p)
            t[p] = int16_t(std::lround(12000.0 * std::sin(2.0 * kPi * hz * double(p - 391752) / 22050.0)));
        // The stream is a temporary, so it is flushed and closed when this statement ends, before
        // a server can open the path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(t.data()),
                                                    std::streamsize(t.size() * sizeof(int16_t)));
    }
    ~PianoFile() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir, path;
};

std::string pianoDefinition() {
    qxgf::Def def("piano-note");
    std::vector<qxgf::Input> in;
    for (float v : {440.f, 1.f, 100.f, 0.8f, 0.8f, 0.5f, 0.f, 0.8f, 0.f, 0.5f, 0.f, 0.5f, 0.f, 0.5f, 0.f})
        in.push_back(def.k(v));
    const int piano = def.unit("MdaPiano", qxgf::kAudio, in, {qxgf::kAudio, qxgf::kAudio});
    // The recorder does not loop and has done action 2, so the synth frees itself once the buffer
    // is full. Only the piano's first output is recorded.
    def.unit("RecordBuf", qxgf::kAudio,
             {def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
              qxgf::U(piano, 0)},
             {});
    return qxgf::file({def});
}

TEST(PianoUnit, ANoteFromTheLoadedTableReachesTheClient) {
    PianoFile file(586348);
    ServerProcess server;
    ASSERT_TRUE(server.start({"-z", "64", "--piano-wavetable", file.path})) << server.err();
    UdpClient client;
    auto ask = [&](const std::string& packet, const std::string& reply) -> std::optional<osc_test::Parsed> {
        client.send(server.port(), packet);
        auto r = client.receiveAddress(reply, 3000ms);
        if (!r) return std::nullopt;
        return osc_test::parse(*r);
    };
    // Must come first: /n_go and /n_end go only to clients registered for notifications.
    ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(2048).i(1).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(pianoDefinition()).bytes(), "/done")) << server.err();
    ASSERT_TRUE(ask(Msg("/s_new").s("piano-note").i(1200).i(0).i(0).bytes(), "/n_go"));
    // Waiting for the end ensures that all 2048 frames are written before they are read.
    ASSERT_TRUE(client.receiveAddress("/n_end", 3000ms)) << "the recorder did not free its synth";
    auto rec = ask(Msg("/b_getn").i(1).i(0).i(2048).bytes(), "/b_setn");
    ASSERT_TRUE(rec && rec->ok) << server.err();
    // Buffer number, start index and count precede the samples, so sample i is argument 3 + i.
    ASSERT_EQ(rec->args.size(), 3u + 2048u);

    // 440 Hz over 2048 samples at 48 kHz: about 18.8 periods of a clear tone.
    int crossings = 0;
    double peak = 0;
    for (size_t i = 1; i < 2048; ++i) {
        const float a = rec->f(2 + i), b = rec->f(3 + i);
        // Counts rising zero crossings only, one per period.
        crossings += a < 0.f && b >= 0.f;
        peak = std::max(peak, std::fabs(double(b)));
    }
    EXPECT_GE(crossings, 17);
    EXPECT_LE(crossings, 20);
    EXPECT_GT(peak, 0.01);
    server.stop();
    EXPECT_NE(server.err().find("[piano] wavetable loaded: 586348 samples"), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find("piano disabled"), std::string::npos);
}

TEST(PianoUnit, ATableTooShortForTheKeygroupsIsRefused) {
    // One sample fewer than the table the first test loads. The server must still start, just
    // without the piano.
    PianoFile file(586347);
    ServerProcess server;
    ASSERT_TRUE(server.start({"--piano-wavetable", file.path})) << server.err();
    server.stop();
    EXPECT_NE(server.err().find("piano disabled"), std::string::npos) << server.err();
}

}  // namespace

}  // namespace piano_unit_test
