// The server's threads as a process listing shows them (/proc/<pid>/task/*/comm)
// against ARCHITECTURE.md's thread table, headless and on a JACK and a
// PipeWire device, with a stream connection, the cue server, a recording
// and a device listing in use so that their threads run too: every thread
// carries a name the table gives, and none but the main thread the
// program's.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "Eventually.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PipeWireRig.h"
#include "PrivateAlsaHome.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestLane.h"
#include "ThreadTable.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace server_threads_test {
namespace {

// Both tests read the thread table from this path in the source tree, so an edit to the table
// changes what they demand without a change here.
const std::string kArchitecture = std::string(CORV_SOURCE_DIR) + "/ARCHITECTURE.md";

enum class Driver { Headless, Jack, PipeWire };

// One set-up of the parameterised test. The driver picks the branch that prepares a sound server,
// and the transport is the key given to e2e::commandTransport.
struct Case {
    const char* name;
    Driver driver;
    const char* transport;
    // Threads this set-up must have, besides those of every set-up.
    std::vector<std::string> expected;
};

// DeviceTasks stands only in the rows with a device, because the test asks for a device listing
// only there.
const Case kCases[] = {
    {"HeadlessOverTcp", Driver::Headless, "TCP", {"Corvantine-Head", "cv-osc-accept", "cv-osc-stream", "cv-osc-write"}},
    {"HeadlessOverUnixDatagrams", Driver::Headless, "UnixDatagram", {"Corvantine-Head", "cv-osc-uds"}},
    {"JackOverTcp", Driver::Jack, "TCP", {"cv-jack", "DeviceWatchdog", "DeviceTasks", "cv-osc-stream"}},
    {"PipeWireOverUdp", Driver::PipeWire, "UDP", {"cv-pw-data", "corvantine-pw", "DeviceTasks", "cv-osc-ingress"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Those of every set-up: the gateway, the loaders, the recording, the cue server.
const std::vector<std::string> kEverywhere = {"Corv-NrtGateway", "SampleLoader", "WorldStages", "Corv-RecordIO",
                                              "cv-osc-cue", "cv-signals"};

// A longer name could never match, since the kernel cuts what it shows. "Corvantine-Head" and
// "Corv-NrtGateway" are exactly 15 bytes and just fit.
TEST(ServerThreads, TheTableGivesNamesTheSystemKeeps) {
    const std::set<std::string> names = e2e::documentedThreadNames(kArchitecture);
    // Stops here on a short or empty set, over which the loop below would pass without checking
    // much.
    ASSERT_GT(names.size(), 10u) << "no thread table read from " << kArchitecture;
    for (const std::string& n : names) {
        EXPECT_LE(n.size(), 15u) << "\"" << n << "\": Linux keeps 15 bytes of a thread's name";
        EXPECT_FALSE(n.empty());
    }
}

class ServerThreads : public ::testing::TestWithParam<Case> {};

// Checks both ways: no running thread may have a fault in its name, and each thread the set-up
// needs must be running. The second half keeps the first from passing just because a thread never
// started.
TEST_P(ServerThreads, EveryThreadCarriesANameTheTableGives) {
    if (e2e::threadSanitized()) GTEST_SKIP() << "the thread checker's runtime starts a thread of its own";
    const Case& c = GetParam();
    // Destruction runs in reverse order of declaration, so the client and server go before the
    // sound server, the home and this directory, also when an ASSERT returns early.
    e2e::TempDir dir("threads");
    e2e::PrivateHome home{e2e::kJackPcmRc};
    std::unique_ptr<e2e::PrivateJackServer> jack;
    std::unique_ptr<e2e::PipeWireRig> pipewire;
    std::vector<std::string> env, args;
    switch (c.driver) {
        case Driver::Headless: break;
        case Driver::Jack: {
            const std::string jackd = e2e::findJackd();
            // GTEST_SKIP returns from the test, so a machine without the tool reports a skip,
            // while a tool that is there but does not start is a failure.
            if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
            jack = std::make_unique<e2e::PrivateJackServer>(jackd, 48000, 1024, "threads");
            ASSERT_TRUE(jack->started());
            ASSERT_TRUE(jack->waitReady(20s)) << jack->logText();
            env = {jack->envEntry(), home.env()};
            args = {"--audio-driver", "JACK"};
            break;
        }
        case Driver::PipeWire: {
            const std::string missing = e2e::missingPipeWireTool();
            if (!missing.empty()) GTEST_SKIP() << missing << " is missing (scripts/install-deps.sh installs PipeWire)";
            pipewire = std::make_unique<e2e::PipeWireRig>();
            std::string why;
            ASSERT_TRUE(pipewire->start(30s, why)) << why;
            env = pipewire->env();
            env.push_back(home.env());
            args = {"--audio-driver", "PipeWire", "-i", "0"};
            break;
        }
    }
    const e2e::CommandTransport& transport = e2e::commandTransport(c.transport);
    e2e::ServerProcess server;
    server.setHeadless(c.driver == Driver::Headless);
    server.setEnvironment(env);
    ASSERT_TRUE(transport.start(server, dir, args)) << server.err();
    e2e::TransportClient client = transport.client(server, dir);

    const int cuePort = e2e::freeUdpPort();
    // This command is confirmed by a line on stderr rather than by a reply to the client.
    client.send(Msg("/osc/cue-server/config").i(cuePort).i(1).i(1).bytes());
    ASSERT_TRUE(server.waitForErr("[osc] cue server listening on port " + std::to_string(cuePort), 10s))
        << server.err();
    // The recording is left running until the server stops, so Corv-RecordIO is still there when
    // the threads are listed.
    client.send(Msg("/corvantine/record/start").s(dir / "threads.wav").bytes());
    const auto recording = client.receiveAddress("/corvantine/record/start.reply", 10s);
    ASSERT_TRUE(recording) << server.err();
    ASSERT_EQ(osc_test::parse(*recording).i(0), 1) << server.err();
    if (c.driver != Driver::Headless) {
        client.send(Msg("/corvantine/devices/list").bytes());
        ASSERT_TRUE(client.receiveAddress("/corvantine/devices/list.done", 30s)) << server.err();
    }
    client.send(Msg("/sync").i(1).bytes());
    ASSERT_TRUE(client.receiveAddress("/synced", 10s)) << server.err();

    // A thread takes its maker's name until it names itself: the listing
    // settles once each new one has begun.
    const std::set<std::string> documented = e2e::documentedThreadNames(kArchitecture);
    // Each poll overwrites this, so after a timeout it holds the faults of the last look, not of
    // those that cleared up meanwhile.
    std::string faults;
    const bool settled = e2e::eventually(
        [&] {
            faults = e2e::threadNameFaults(server.pid(), documented, e2e::emulated());
            return faults.empty();
        },
        5s);
    EXPECT_TRUE(settled) << faults;

    // For JackOverTcp this makes ten names: six of every set-up and four of its own.
    std::vector<std::string> expected = kEverywhere;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    // A set holds a name once however many threads share it, so the count below is 0 or 1 and
    // tells only whether such a thread runs.
    const std::set<std::string> running = e2e::namesOf(server.pid());
    for (const std::string& name : expected)
        EXPECT_EQ(running.count(name), 1u) << "no thread \"" << name << "\" runs, so the check above saw none";
    EXPECT_EQ(server.stop(), 0) << server.err();
}

// The generator's result ends the test's name, as in
// Set/ServerThreads.EveryThreadCarriesANameTheTableGives/JackOverTcp, so the names in kCases must
// be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Set, ServerThreads, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server_threads_test
