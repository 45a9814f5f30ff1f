// The real server's log under a burst of identical errors: the first line
// is written, its repeats are counted into one summary line, and the log
// stays a few lines long however long the burst.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace log_brake_test {

TEST(LogBrake, ABurstOfIdenticalErrorsIsOneLineAndASummary) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    // 2,000 frees of a node that does not exist, in bundles so that none is
    // lost on the way, then a round trip so that all of them have run.
    constexpr int kBundles = 8, kEach = 250;
    for (int b = 0; b < kBundles; ++b) {
        std::vector<std::string> frees(kEach, Msg("/n_free").i(99999).bytes());
        ASSERT_TRUE(client.send(server.port(), osc_test::bundle(frees)));
    }
    ASSERT_TRUE(client.send(server.port(), Msg("/sync").i(1).bytes()));
    ASSERT_TRUE(client.receiveAddress("/synced", 10000ms)) << server.err();
    ASSERT_TRUE(server.waitForErr(" more in the last second: /n_free: ", 5000ms)) << server.err();

    const std::string err = server.err();
    const std::regex line("\\[synth\\] /n_free: [^\\n]* - nothing to free\\n");
    const std::regex summary("\\[synth\\] \xE2\x80\xA6 ([0-9]+) more in the last second: /n_free: [^\\n]* - nothing to free\\n");
    const auto written = std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator());
    long counted = 0, summaries = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), summary); it != std::sregex_iterator(); ++it) {
        counted += std::stol((*it)[1]);
        ++summaries;
    }
    // Every failure is either written or counted, and the burst, however
    // it falls across seconds, takes a handful of lines.
    EXPECT_EQ(written + counted, kBundles * kEach) << err;
    EXPECT_GE(written, 1);
    EXPECT_LE(written + summaries, 8) << err;
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

}  // namespace log_brake_test
