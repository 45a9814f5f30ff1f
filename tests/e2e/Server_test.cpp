// The real server program, started as a child process and driven over UDP
// with the test codec (which shares no code with the server's own).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "E2eHelpers.h"
#include "E2eTone.h"
#include "OscTestCodec.h"
#include "ProcessMappings.h"
#include "QXgfWriter.h"
#include "ServedFixture.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"
#include "layout/CorvSegment.h"

using namespace std::chrono_literals;
using e2e::RunResult;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace server_test {

using e2e::ntpNow;
using e2e::timedBundle;
using e2e::segmentExists;
using e2e::toneDefinition;

namespace {

using Running = e2e::Served;

}  // namespace

namespace {

// The options a user can give, each of which the help lists once.
const char* const kOptions[] = {
    "-u", "-S", "-Z", "-z", "-i", "-o", "-n", "-b", "-a", "-c", "-m", "-w", "-B", "-H",
    "--audio-driver", "--default-bpm", "--piano-wavetable", "--app-name", "--list-devices",
    "-v", "--version", "-h", "--help", "-D", "-d", "-l", "-r", "-I", "-O", "-R", "-U",
    "--tcp", "--uds", "--uds-dgram", "--pipe", "--shm-commands", "--max-connections", "--headless", "--allow", "--file-root",
};

// The options a help line starts with ("  -v, --version  Print ..." names
// two): the words before its first one that is no option.
std::vector<std::string> optionsListedBy(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
        if (!w.empty() && w.back() == ',') w.pop_back();
        if (w.size() < 2 || w[0] != '-' || !std::isalpha(static_cast<unsigned char>(w.back()))) break;
        out.push_back(w);
    }
    return out;
}

}  // namespace

TEST(ServerInfoOptions, TheHelpListsEveryOptionOnceWithinTheLineWidth) {
    const RunResult r = e2e::runToExit({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, int> listed;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Columns, not bytes: the text holds a dash of three bytes.
        size_t columns = 0;
        for (const char ch : line) columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        EXPECT_LE(columns, 80u) << "too wide for a terminal: " << line;
        for (const std::string& o : optionsListedBy(line)) ++listed[o];
    }
    for (const char* o : kOptions) EXPECT_EQ(listed[o], 1) << o << " is listed " << listed[o] << " times";
    EXPECT_EQ(listed.size(), std::size(kOptions)) << "the help lists an option the test does not know";
}

TEST(ServerInfoOptions, FirstInformationOptionDecides) {
    const std::string version = "corvantine 0.71.0 (qxsynth 3.14.1)\n";
    const std::string usage = e2e::runToExit({"-h"}).out;
    ASSERT_NE(usage.find("Usage: corvantine [options]"), std::string::npos) << usage;
    struct Case {
        std::vector<std::string> args;
        const std::string* expected;
    } cases[] = {
        {{"-v"}, &version},        {{"-V"}, &version},       {{"--help"}, &usage},
        {{"-h", "-v"}, &usage},    {{"-v", "-h"}, &version}, {{"--bogus", "-V"}, &version},
        {{"--version"}, &version},
    };
    for (const Case& c : cases) {
        RunResult r = e2e::runToExit(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, *c.expected) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

TEST(ServerTransportChoice, BadChoicesExitWithOne) {
    const std::string port = std::to_string(e2e::freeUdpPort());
    const e2e::HeldTcpPort held;
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--tcp", "9000", "--uds", "/tmp/corv-x.sock"},
         "[corvantine] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
         "--shm-commands\n"},
        {{"--uds-dgram", "/tmp/corv-y.sock", "--shm-commands", "-u", port},
         "[corvantine] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
         "--shm-commands\n"},
        {{"--shm-commands", "-u", "0"},
         "[corvantine] ERROR: --shm-commands needs -u > 0 (the port names the SHM segment)\n"},
        {{"--tcp", std::to_string(held.port), "-u", port, "--headless"},
         "[corvantine] ERROR: command transport failed to start (TCP port " + std::to_string(held.port) +
             " (max 4 connections))\n"},
    };
    for (const Case& c : cases) {
        RunResult r = e2e::runToExit(c.args);
        EXPECT_EQ(r.status, 1) << c.line;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
    // The failed transport start took its segment away again.
    EXPECT_FALSE(segmentExists(std::stoi(port)));
}


TEST(ServerLifecycle, QuietSwitchSilencesLifecycleLines) {
    // The TCP transport cannot start on a held port, so each run initialises
    // and ends at once.
    const std::string port = std::to_string(e2e::freeUdpPort());
    const e2e::HeldTcpPort held;
    struct Case {
        const char* env;
        bool printed;
    } cases[] = {{"CORVANTINE_QUIET=", true},
                 {"CORVANTINE_QUIET=0", true},
                 {"CORVANTINE_QUIET=0x", true},
                 {"CORVANTINE_QUIET=1", false},
                 {"CORVANTINE_QUIET=yes", false}};
    for (const Case& c : cases) {
        RunResult r = e2e::runToExit({"-u", port, "--headless", "--tcp", std::to_string(held.port)}, 20s,
                                     e2e::serverBinary(), {c.env});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("[corvantine] state: stopped -> booting (init)\n") != std::string::npos,
                  c.printed)
            << c.env << "\n"
            << r.err;
        // Not a lifecycle line: always printed.
        EXPECT_NE(r.err.find("[corvantine] ERROR: command transport failed to start"),
                  std::string::npos);
    }
}

TEST(ServerLifecycle, BindingBeyondLoopbackIsWarnedAbout) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"-B", "0.0.0.0"})) << server.err();
    const std::string err = server.err();
    EXPECT_NE(err.find("[corvantine] WARNING: command port bound to 0.0.0.0"), std::string::npos)
        << err;
    // And what the server still refuses.
    EXPECT_NE(err.find("[corvantine] commands from other hosts are refused: only loopback senders are taken "
                       "until --allow names others\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ServerLifecycle, TermStopsCleanlyAndTakesTheSegmentAway) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    const int port = server.port();
    EXPECT_TRUE(segmentExists(port));
    EXPECT_NE(server.err().find("[corvantine] state: booting -> running (boot)\n"),
              std::string::npos);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string err = server.err();
    EXPECT_NE(err.find("\n  shutting down...\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[corvantine] state: running -> stopped (shutdown)\n"), std::string::npos);
    EXPECT_FALSE(segmentExists(port));
}

// The server's real-time pool is resident from its start, in a mapping that
// asks for huge pages where the kernel has them: no block faults a page of
// it in, and its synths share a few page-table entries. Its command and
// reply rings are resident whole from the start as well, every page of
// them, before a command has reached a page of its ring (the render thread
// writes the replies' ring): in the segment, or, for a server that makes
// none (no UDP port to name it), in the process memory that stands in for it.
TEST(ServerLifecycle, TheRealTimePoolAndTheRingsAreResidentFromTheStart) {
    using namespace process_mappings;
    struct Case {
        const char* name;
        bool segment;
    } cases[] = {{"segment", true}, {"process memory", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir("resident");
        ServerProcess server;
        if (c.segment) {
            ASSERT_TRUE(server.start({"-m", "65536"})) << server.err();
        } else {
            const std::string path = dir / "cmd.sock";
            server.launch({"-m", "65536", "-u", "0", "--uds-dgram", path});
            ASSERT_TRUE(server.waitForErr("  UDS dgram socket " + path + "\n", 20s)) << server.err();
        }
        const size_t pool = size_t(65536) * 1024;
        bool found = false;
        const std::vector<Mapping> mappings = mappingsOf(server.pid());
        for (const Mapping& m : mappings)
            if (m.bytes() >= pool && m.resident >= pool && (m.hugeEligible || !hugePagesOnRequest())) found = true;
        EXPECT_TRUE(found) << "no mapping of 64 MiB, resident and asking for huge pages";
        uintptr_t rings = 0;
        size_t bytes = 0;
        if (c.segment) {
            const std::string segment = "/Corvantine_" + std::to_string(server.port());
            const auto it = std::find_if(mappings.begin(), mappings.end(), [&](const Mapping& m) {
                return m.path.size() >= segment.size() &&
                       m.path.compare(m.path.size() - segment.size(), segment.size(), segment) == 0;
            });
            ASSERT_NE(it, mappings.end()) << "no mapping of " << segment;
            rings = it->from;
            bytes = it->bytes();
        } else {
            EXPECT_FALSE(segmentExists(server.port()));
        }
        // (The emulator maps a program's memory its own way.)
        if (!e2e::emulated()) {
            if (!c.segment) {
                rings = staticObjectIn(server.pid(), e2e::serverBinary(), "ring_buffer_storage");
                ASSERT_NE(rings, 0u) << "no ring_buffer_storage in " << e2e::serverBinary();
                bytes = TOTAL_BUFFER_SIZE;
            }
            const size_t page = size_t(::sysconf(_SC_PAGESIZE));
            EXPECT_GE(residentBytesIn(server.pid(), rings, bytes), (bytes + page - 1) / page * page);
        }
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    }
}

TEST(ServerLifecycle, CrashSignalReportsAndExitsWith128PlusSignal) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(SIGSEGV), 139) << server.err();
    const std::string err = server.err();
    EXPECT_NE(err.find("\n[corvantine] FATAL: SIGSEGV (signal 11) fault addr=0x"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\n[corvantine] Backtrace:\n"), std::string::npos);
    EXPECT_NE(err.find("[corvantine] Exiting due to crash.\n"), std::string::npos);
    // A crashed server cannot take its segment away; the next start would
    // replace it, but do not leave it lying around.
    shm_unlink(("/Corvantine_" + std::to_string(server.port())).c_str());
}

TEST_F(Running, DefinitionSynthAndNodeNotificationsReachTheSender) {
    auto done = ask(Msg("/notify").i(1).bytes(), "/done");
    ASSERT_TRUE(done) << "no answer to /notify\n" << server.err();
    ASSERT_TRUE(done->ok);
    EXPECT_EQ(done->s(0), "/notify");

    done = ask(Msg("/d_recv").b(toneDefinition()).bytes(), "/done");
    ASSERT_TRUE(done) << server.err();
    EXPECT_EQ(done->s(0), "/d_recv");

    auto go = ask(Msg("/s_new").s("e2e-tone").i(1000).i(0).i(0).bytes(), "/n_go");
    ASSERT_TRUE(go) << server.err();
    EXPECT_EQ(go->i(0), 1000);

    auto end = ask(Msg("/n_free").i(1000).bytes(), "/n_end");
    ASSERT_TRUE(end) << server.err();
    EXPECT_EQ(end->i(0), 1000);
}

TEST_F(Running, SyncAnswersEachCallerAtItsOwnPort) {
    UdpClient other;
    client.send(server.port(), Msg("/sync").i(7).bytes());
    other.send(server.port(), Msg("/sync").i(8).bytes());
    auto mine = client.receiveAddress("/synced", 2000ms);
    ASSERT_TRUE(mine) << "no answer to /sync\n" << server.err();
    auto theirs = other.receiveAddress("/synced", 2000ms);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(osc_test::parse(*mine).i(0), 7);
    EXPECT_EQ(osc_test::parse(*theirs).i(0), 8);
}

TEST_F(Running, TimedBundleFiresAtItsTime) {
    auto done = ask(Msg("/notify").i(1).bytes(), "/done");
    ASSERT_TRUE(done) << "no answer to /notify\n" << server.err();
    ASSERT_TRUE(ask(Msg("/d_recv").b(toneDefinition()).bytes(), "/done"));

    const double delay = 0.25;
    const double due = ntpNow() + delay;
    client.send(server.port(),
                timedBundle(due, Msg("/s_new").s("e2e-tone").i(2000).i(0).i(0).bytes()));
    auto go = client.receiveAddress("/n_go", 2000ms);
    const double arrived = ntpNow();
    ASSERT_TRUE(go);
    EXPECT_EQ(osc_test::parse(*go).i(0), 2000);
    // Never early by more than one block (128 frames at 48 kHz). How late the
    // notice arrives is the machine's: under a sanitizer on a busy machine it
    // can take a tenth of a second to leave. Only a bundle kept far past its
    // time (a wrong time base, a missed wake) fails here; the block processor's
    // tests hold the firing to the sample.
    EXPECT_GE(arrived, due - 128.0 / 48000.0);
    EXPECT_LT(arrived, due + 1.0);
}

TEST_F(Running, DeviceListingLeavesARunningServerAlone) {
    RunResult r = e2e::runToExit(
        {"-u", std::to_string(server.port()), "-H", "nothing", "--audio-driver", "none",
         "--list-devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n  Audio Devices\n  ─────────────\n\n", 0), 0u) << r.out;
    EXPECT_TRUE(segmentExists(server.port()));
    client.send(server.port(), Msg("/sync").i(3).bytes());
    auto synced = client.receiveAddress("/synced", 2000ms);
    ASSERT_TRUE(synced) << "no answer to /sync\n" << server.err();
    EXPECT_EQ(osc_test::parse(*synced).i(0), 3);
}

TEST(ServerBoot, PacketsBeforeInitAreKeptInOrderUpToTheQueueSize) {
    // A piano table path that is a FIFO holds the initialisation until the
    // test opens the other end; the UDP port is already receiving then.
    char dir[] = "/tmp/corv-boot-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/piano";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    ServerProcess server;
    server.launch({"--piano-wavetable", fifo});
    ASSERT_TRUE(server.waitForErr("[corvantine] state: stopped -> booting (init)\n", 20s))
        << server.err();
    UdpClient client;
    for (int i = 1; i <= 1100; ++i) {
        client.send(server.port(), Msg("/sync").i(i).bytes());
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);  // stay within the socket buffers
    }
    ASSERT_TRUE(server.waitForErr("[corvantine] boot command queue full", 10s)) << server.err();
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    close(w);
    ASSERT_TRUE(server.waitForErr("  UDP port ", 20s)) << server.err();

    const std::string err = server.err();
    const std::string warning =
        "[corvantine] boot command queue full — dropping further packets until init completes\n";
    const size_t first = err.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(err.find("boot command queue full", first + warning.size()), std::string::npos)
        << "warned twice";
    EXPECT_NE(err.find("[corvantine] flushed 1024 command packet(s) queued during boot\n"),
              std::string::npos)
        << err;

    int expected = 1;
    while (auto r = client.receiveAddress("/synced", expected == 1 ? 3000ms : 500ms)) {
        const osc_test::Parsed p = osc_test::parse(*r);
        if (p.i(0) != expected) break;
        ++expected;
    }
    ASSERT_GT(expected, 1) << "no answer to /sync\n" << server.err();
    EXPECT_EQ(expected - 1, 1024) << "answers arrived in order up to the queue size only\n" << server.err();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace server_test
