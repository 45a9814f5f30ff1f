// The second example client (examples/pattern.py), against the real server:
// eight notes sent as time-tagged bundles to a definition that writes with
// OffsetOut must land in its recording a step apart, on their own samples
// rather than on block starts.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ServerProcess.h"

using namespace std::chrono_literals;

namespace pattern_example_test {

TEST(PatternExample, RecordsItsNotesOnTheirOwnSamples) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    char tmpl[] = "/tmp/corv-pattern-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const std::string out = (dir / "pattern.wav").string();

    e2e::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    const e2e::RunResult run = e2e::runToExit(
        {std::string(CORV_SOURCE_DIR) + "/examples/pattern.py", "--port", std::to_string(server.port()),
         "--out", out},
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
    ASSERT_EQ(info.samplerate, 48000);

    // A note starts where sound follows at least 200 silent samples.
    std::vector<long> onsets;
    long quiet = 1000;
    for (sf_count_t i = 0; i < info.frames; ++i) {
        if (std::fabs(frames[size_t(i) * 2]) > 1e-4f) {
            if (quiet >= 200) onsets.push_back(long(i));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(onsets.size(), 8u);
    std::set<long> positionsInBlock;
    for (size_t n = 0; n < onsets.size(); ++n) {
        positionsInBlock.insert(onsets[n] % 128);
        if (n == 0) continue;
        // A quarter of a second is 12,000 samples; the render's clock may be
        // pulled towards the wall clock by a little between two notes.
        EXPECT_NEAR(double(onsets[n] - onsets[n - 1]), 12000.0, 64.0) << "note " << n;
    }
    // Started at block starts, every note would sit at the same place in its
    // block; a step of 93.75 blocks moves each one by 96 samples.
    EXPECT_GE(positionsInBlock.size(), 4u);
}

}  // namespace pattern_example_test
