// The second example client (examples/pattern.py), against the real server
// over a Unix stream socket:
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

#include "CommandTransports.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;

namespace pattern_example_test {

TEST(PatternExample, RecordsItsNotesOnTheirOwnSamples) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    // Over a Unix stream socket, under a file root, from another folder.
    const e2e::CommandTransport& transport = e2e::commandTransport("UnixStream");
    e2e::TempDir dir("pattern"), root("pattern-root"), elsewhere("pattern-client");
    e2e::ServerProcess server;
    ASSERT_TRUE(transport.start(server, dir, {"--file-root", root.path})) << server.err();
    std::vector<std::string> args{std::string(CORV_SOURCE_DIR) + "/examples/pattern.py", "--out", "pattern.wav"};
    for (const std::string& o : transport.exampleOptions(server, dir)) args.push_back(o);
    const e2e::RunResult run = e2e::runToExit(args, 30s, python, {}, elsewhere.path);
    EXPECT_EQ(server.stop(), 0);
    ASSERT_EQ(run.status, 0) << run.err << server.err();
    EXPECT_EQ(run.out, "pattern.wav\n") << "it says where the file is";

    SF_INFO info{};
    SNDFILE* f = sf_open((root / "pattern.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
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
