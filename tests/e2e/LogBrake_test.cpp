// The real server's log under a burst of identical errors: the first line
// is written, its repeats are counted into one summary line, and the log
// stays a few lines long however long the burst.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LogSummaries.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TestLane.h"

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
    // Lines "[synth] /n_free: … - nothing to free" as they were written, and
    // summaries "[synth] … N more in the last second: /n_free: … - nothing to
    // free" with the count each one stands for. Matched by hand: std::regex's
    // inlined code draws GCC 12's false -Wmaybe-uninitialized under the
    // sanitizers.
    const std::string tail = " - nothing to free";
    // Whether the rest of the line from `from` ends with the tail: the
    // position past its newline if so, npos if not.
    const auto endsWithTail = [&](size_t from) {
        const size_t nl = err.find('\n', from);
        if (nl == std::string::npos || nl - from < tail.size()) return std::string::npos;
        return err.compare(nl - tail.size(), tail.size(), tail) == 0 ? nl + 1 : std::string::npos;
    };
    const std::string lineHead = "[synth] /n_free: ";
    long written = 0;
    for (size_t at = err.find(lineHead); at != std::string::npos;) {
        const size_t end = endsWithTail(at + lineHead.size());
        if (end != std::string::npos) ++written;
        at = err.find(lineHead, end != std::string::npos ? end : at + 1);
    }
    const std::string summaryHead = "[synth] \xE2\x80\xA6 ";
    const std::string summaryMiddle = " more in the last second: /n_free: ";
    long counted = 0, summaries = 0;
    for (size_t at = err.find(summaryHead); at != std::string::npos;) {
        const size_t digits = at + summaryHead.size();
        size_t d = digits;
        while (d < err.size() && err[d] >= '0' && err[d] <= '9') ++d;
        size_t end = std::string::npos;
        if (d > digits && err.compare(d, summaryMiddle.size(), summaryMiddle) == 0)
            end = endsWithTail(d + summaryMiddle.size());
        if (end != std::string::npos) {
            counted += std::stol(err.substr(digits, d - digits));
            ++summaries;
        }
        at = err.find(summaryHead, end != std::string::npos ? end : at + 1);
    }
    // Every failure is either written or counted, and the burst, however
    // it falls across seconds, takes a handful of lines.
    EXPECT_EQ(written + counted, kBundles * kEach) << err;
    EXPECT_GE(written, 1);
    EXPECT_LE(written + summaries, 8) << err;
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

// Lines that differ in every byte the client chose are braked by their kind:
// a flood of distinct unknown command names writes a few of them as they
// came, and counts the rest into summaries.
TEST(LogBrake, AFloodOfDistinctUnknownNamesWritesAFewLinesAndCountsTheRest) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    constexpr int kBundles = 12, kEach = 250;
    const auto floodStart = std::chrono::steady_clock::now();
    for (int b = 0; b < kBundles; ++b) {
        std::vector<std::string> names;
        for (int k = 0; k < kEach; ++k) names.push_back(Msg("/no_such_" + std::to_string(b * kEach + k)).bytes());
        ASSERT_TRUE(client.send(server.port(), osc_test::bundle(names)));
    }
    ASSERT_TRUE(client.send(server.port(), Msg("/sync").i(1).bytes()));
    ASSERT_TRUE(client.receiveAddress("/synced", 10000ms)) << server.err();
    const std::string kind = "Command not found: [";
    ASSERT_TRUE(server.waitForErr(" beginning \"" + kind + "\"", 5000ms)) << server.err();

    // Summaries follow the second they count: the tally is taken until
    // every name is written or counted (a cap only for a stalled server).
    const std::string lineHead = "[synth] Command not found: [ \"/no_such_";
    long written = 0, counted = 0, summaries = 0;
    const auto tally = [&] {
        const std::string err = server.err();
        written = 0;
        for (size_t at = err.find(lineHead); at != std::string::npos; at = err.find(lineHead, at + 1)) ++written;
        const e2e::HeldBack held = e2e::heldBackOfKind(err, kind);
        counted = held.lines + held.unnamed;
        summaries = held.summaries;
        return written + counted >= kBundles * kEach;
    };
    const auto cap = std::chrono::steady_clock::now() + e2e::scaled(10000ms);
    while (!tally() && std::chrono::steady_clock::now() < cap) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(written + counted, kBundles * kEach) << server.err();
    EXPECT_GE(written, 1);
    // A few lines a second of one kind (five written, five more while the
    // brake was busy on another thread, and two summaries) for every second
    // the flood and its count spanned: a second or two here, several under
    // the emulator.
    const auto spanned = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart);
    EXPECT_LE(written + summaries, 12 * (spanned.count() + 2)) << server.err();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

}  // namespace log_brake_test
