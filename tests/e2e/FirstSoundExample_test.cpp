// The example client a new user runs first (examples/first_sound.py),
// against the real server: it must leave a two-second recording of its tone
// where it says it did.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ServerProcess.h"

using namespace std::chrono_literals;

namespace first_sound_example_test {

TEST(FirstSoundExample, RecordsTwoSecondsOfItsTone) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    char tmpl[] = "/tmp/corv-first-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const std::string out = (dir / "first.wav").string();

    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    const e2e::RunResult run = e2e::runToExit(
        {std::string(CORV_SOURCE_DIR) + "/examples/first_sound.py", "--port",
         std::to_string(server.port()), "--out", out, "--freq", "440", "--amp", "0.25"},
        30s, python);
    EXPECT_EQ(server.stop(), 0);
    ASSERT_EQ(run.status, 0) << run.err << server.err();
    EXPECT_EQ(run.out, out + "\n") << "it says where the file is";

    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    std::filesystem::remove_all(dir);

    ASSERT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    // The example stops two seconds after the start was answered, and the
    // stop takes effect where the timeline reaches it, however far behind the
    // render is: at least two seconds less the block the start fell in, and
    // at most the time a request takes to arrive on a busy machine more.
    EXPECT_GE(info.frames, 2 * 48000 - 128);
    std::printf("[ figure ] recorded %.3f s\n", double(info.frames) / info.samplerate);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch == 0 ? "left" : "right");
        double sum = 0.0;
        float peak = 0.f;
        int crossings = 0;
        float prev = 0.f;
        for (sf_count_t i = 0; i < info.frames; ++i) {
            const float x = frames[size_t(i * info.channels + ch)];
            sum += double(x) * x;
            peak = std::max(peak, std::fabs(x));
            if (i > 0 && prev < 0.f && x >= 0.f) ++crossings;
            prev = x;
        }
        EXPECT_NEAR(std::sqrt(sum / double(info.frames)), 0.25 / std::sqrt(2.0), 0.01);
        EXPECT_NEAR(peak, 0.25f, 0.01f);
        EXPECT_NEAR(crossings * double(info.samplerate) / double(info.frames), 440.0, 3.0);
    }
}

}  // namespace first_sound_example_test
