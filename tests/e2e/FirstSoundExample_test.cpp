// The example client a new user runs first (examples/first_sound.py),
// against the real server over each transport the examples speak: run from
// a folder of its own with a relative --out, it must leave a two-second
// recording of its tone in the server's file root, where the server put the
// name it was given.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;

namespace first_sound_example_test {

TEST(FirstSoundExample, RecordsTwoSecondsOfItsToneIntoTheRootOverEachTransport) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    for (const char* name : {"UDP", "TCP", "UnixStream"}) {
        SCOPED_TRACE(name);
        const e2e::CommandTransport& transport = e2e::commandTransport(name);
        e2e::TempDir dir("first"), root("first-root"), elsewhere("first-client");
        e2e::ServerProcess server;
        ASSERT_TRUE(transport.start(server, dir, {"--file-root", root.path})) << server.err();
        std::vector<std::string> args{std::string(CORV_SOURCE_DIR) + "/examples/first_sound.py", "--out", "take.wav",
                                      "--freq", "440", "--amp", "0.25"};
        for (const std::string& o : transport.exampleOptions(server, dir)) args.push_back(o);
        const e2e::RunResult run = e2e::runToExit(args, 30s, python, {}, elsewhere.path);
        EXPECT_EQ(server.stop(), 0);
        ASSERT_EQ(run.status, 0) << run.err << server.err();
        EXPECT_EQ(run.out, "take.wav\n") << "it prints the name as the server took it";
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "take.wav")) << "the client's folder is not the server's";

        const std::string out = root / "take.wav";
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << out << ": " << sf_strerror(nullptr);
        std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
        sf_readf_float(f, frames.data(), info.frames);
        sf_close(f);

        ASSERT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, 48000);
        // The example stops two seconds after the start was answered, and the
        // stop takes effect where the timeline reaches it, however far behind
        // the render is: at least two seconds less the block the start fell
        // in, and at most the time a request takes to arrive on a busy
        // machine more.
        EXPECT_GE(info.frames, 2 * 48000 - 128);
        std::printf("[ figure ] %s: recorded %.3f s\n", name, double(info.frames) / info.samplerate);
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
}

// What a user meets first when the script and the server do not find each
// other: each transport's message names what was tried and what else may be
// wrong, and the script ends with status 1, not a traceback.
TEST(FirstSoundExample, AServerThatIsNotThereIsNamedWithWhatWasTried) {
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0);
    e2e::TempDir dir("first-none");
    const std::string port = std::to_string(e2e::freeUdpPort());
    const std::string tcp = std::to_string(e2e::freeTcpPort());
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {{"--port", port},
         {"no /done from the server at UDP 127.0.0.1:" + port + " within 3 s (for /d_recv)", "--tcp, --uds",
          "-B", "--allow"}},
        {{"--tcp", tcp}, {"nothing takes connections at TCP 127.0.0.1:" + tcp, "--tcp " + tcp}},
        {{"--uds", dir / "none.sock"}, {"no socket at " + dir / "none.sock", "--uds " + dir / "none.sock"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        std::vector<std::string> args{std::string(CORV_SOURCE_DIR) + "/examples/first_sound.py"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const e2e::RunResult run = e2e::runToExit(args, 30s, python, {}, dir.path);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err.find("Traceback"), std::string::npos) << run.err;
        for (const std::string& s : c.says) EXPECT_NE(run.err.find(s), std::string::npos) << s << "\n" << run.err;
    }
}

}  // namespace first_sound_example_test
