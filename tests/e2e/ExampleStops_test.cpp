// Every example, stopped while it works, by SIGTERM as by Ctrl-C (SIGINT),
// takes away what it made (its nodes, its buffers, its recording) and says no
// traceback: a synth or a recording left behind made the next run fail with
// "duplicate node ID" or "already recording", and a stop by SIGTERM left them.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "ServedFixture.h"
#include "ServerProcess.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace example_stops_test {

namespace {

struct Example {
    const char* script;
    std::vector<std::string> args;
    bool records;        // stopped once its recording has started
    int32_t node;        // and once this node has started; -1: none
    const char* shown;   // or once its output shows this; null: none
    bool notesOfItsOwn;  // it sends notes ahead that free themselves (id -1)
};

struct ExampleStops : e2e::Served {
    void SetUp() override {
        Served::SetUp();
        ASSERT_TRUE(ask(Msg("/notify").i(1).bytes(), "/done")) << server.err();
    }
    // The nodes besides the root group, those made with id -1 (which no
    // tree query shows) among them.
    int32_t nodes() {
        const auto status = ask(Msg("/status").bytes(), "/status.reply");
        return status ? status->i(2) + status->i(3) - 1 : -1;
    }
    bool nodeStarted(int32_t node) {
        const auto end = std::chrono::steady_clock::now() + e2e::scaled(std::chrono::milliseconds(20000));
        while (std::chrono::steady_clock::now() < end) {
            const auto go = client.receiveAddress("/n_go", 1000ms);
            if (go && osc_test::parse(*go).i(0) == node) return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(ExampleStops, EveryExampleStoppedBySigtermOrCtrlCTakesAwayWhatItMade) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    const Example examples[] = {
        {"first_sound.py", {"--seconds", "30"}, true, 1000, nullptr, false},
        {"pattern.py", {"--step", "0.5"}, true, -1, nullptr, true},
        {"sequence.py", {"--step", "0.5"}, true, 2000, nullptr, false},
        {"sampler.py", {}, true, 2100, nullptr, false},
        {"effects.py", {}, true, 2210, nullptr, false},
        {"live_control.py", {"--hold", "5"}, true, 2300, nullptr, false},
        {"meter.py", {}, false, -1, "load: avg", false},
    };
    e2e::TempDir dir("stops");
    int run = 0;
    for (const Example& e : examples) {
        for (const int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(e.script) + (sig == SIGTERM ? ", SIGTERM" : ", SIGINT"));
            const std::string out = dir / ("take-" + std::to_string(++run) + ".wav");
            std::vector<std::string> args{std::string(CORV_SOURCE_DIR) + "/examples/" + e.script, "--port",
                                          std::to_string(server.port())};
            args.insert(args.end(), e.args.begin(), e.args.end());
            if (e.records) args.insert(args.end(), {"--out", out});
            e2e::BackgroundRun example(args, "/usr/bin/python3", {}, dir.path);
            // Stopped at work: its recording running, its node playing.
            if (e.records) {
                ASSERT_TRUE(server.waitForErr("[recording] started: " + out, 20s)) << server.err();
            }
            if (e.node >= 0) {
                ASSERT_TRUE(nodeStarted(e.node)) << server.err();
            }
            if (e.shown) {
                ASSERT_TRUE(example.waitForOut(e.shown, 20s)) << example.finish(SIGKILL).err;
            }
            if (e.notesOfItsOwn) {
                ASSERT_TRUE(e2e::eventually([&] { return nodes() > 0; }, 10s, 10ms));
            }
            const e2e::RunResult r = example.finish(sig);
            EXPECT_EQ(r.status, 128 + sig) << r.err;
            EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
            // Its notes free themselves once played; anything else went with it.
            if (e.notesOfItsOwn) {
                EXPECT_TRUE(e2e::eventually([&] { return nodes() == 0; }, 5s, 20ms)) << nodes();
            } else {
                EXPECT_EQ(nodes(), 0);
            }
            const auto stop = ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply");
            ASSERT_TRUE(stop);
            EXPECT_EQ(stop->i(0), 0) << stop->s(1);
            const auto buffers = ask(Msg("/b_query").i(0).i(1).bytes(), "/b_info");
            ASSERT_TRUE(buffers);
            EXPECT_EQ(buffers->i(1), 0) << "buffer 0 kept its frames";
            EXPECT_EQ(buffers->i(5), 0) << "buffer 1 kept its frames";
        }
    }
}

}  // namespace example_stops_test
