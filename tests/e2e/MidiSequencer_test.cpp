// Unity: alone — the VM lane boots this program by itself.
// The MIDI service against a real ALSA sequencer with virtual MIDI cards.
// Runs where /dev/snd/seq exists (the VM lane: scripts/vm-lane.sh); skips
// elsewhere. The VirMIDI card's raw MIDI device is the far end of each port.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "ThreadTable.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace midi_sequencer_test {

namespace {

struct Lists {
    std::vector<std::pair<std::string, int>> in, out;
};

// A "/midi/ports" message's lists: a count, then a name and its flag for
// each port, inputs first. Another shape yields nothing, and the caller
// says what came.
std::optional<Lists> readLists(const osc_test::Parsed& p) {
    if (!p.ok) return std::nullopt;
    const auto is = [&](size_t k, char tag) { return k + 1 < p.tags.size() && p.tags[k + 1] == tag; };
    Lists l;
    size_t k = 0;
    for (auto* list : {&l.in, &l.out}) {
        if (!is(k, 'i')) return std::nullopt;
        const int n = p.i(k++);
        for (int j = 0; j < n; ++j, k += 2) {
            if (!is(k, 's') || !is(k + 1, 'i')) return std::nullopt;
            list->emplace_back(p.s(k), p.i(k + 1));
        }
    }
    if (k != p.args.size()) return std::nullopt;
    return l;
}

int flagOf(const std::vector<std::pair<std::string, int>>& list, const std::string& name) {
    for (const auto& [n, e] : list)
        if (n == name) return e;
    return -1;
}

// Bytes from the raw MIDI device until n arrived or the time is up. The
// lane's machine is emulated without hardware help and shares a loaded
// host, so the bounds are generous: a passing run never waits them out.
std::vector<uint8_t> readRaw(int fd, size_t n, std::chrono::milliseconds wait) {
    std::vector<uint8_t> got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[256];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
}

struct MidiOnSequencer : ::testing::Test {
    void SetUp() override {
        if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
            // The VM lane asks for the sequencer: a skip there would hide a broken lane.
            ASSERT_EQ(std::getenv("CORV_REQUIRE_SEQ"), nullptr) << "no /dev/snd/seq";
            GTEST_SKIP() << "no ALSA sequencer here";
        }
        ASSERT_TRUE(server.start()) << server.err();
    }
    void TearDown() override {
        if (rawFd >= 0) close(rawFd);
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
        }
    }
    osc_test::Parsed expect(const std::string& address, std::string* came = nullptr) {
        const auto r = client.receiveAddress(address, 30000ms);
        if (!r) ADD_FAILURE() << "no " << address << "\n" << server.err();
        if (came) *came = r ? osc_test::describe(*r) : "nothing";
        return r ? osc_test::parse(*r) : osc_test::Parsed{};
    }
    // The port lists the next message at address carries; empty lists, and
    // the test failed with the message, when it carries none.
    Lists expectLists(const std::string& address) {
        std::string came;
        const auto lists = readLists(expect(address, &came));
        if (!lists)
            ADD_FAILURE() << address << " does not carry a count and (name, flag) pairs for inputs and outputs: "
                          << came;
        return lists.value_or(Lists{});
    }
    ServerProcess server;
    UdpClient client;
    int rawFd = -1;
};

TEST_F(MidiOnSequencer, ListsSendsReceivesAndClocksThroughVirtualPorts) {
    client.send(server.port(), Msg("/midi/notify/subscribe").i(1).bytes());
    const Lists first = expectLists("/midi/ports.reply");
    EXPECT_EQ(expect("/midi/notify/subscribe.reply").i(0), 1);

    std::string through, virmidi;
    for (const auto& [n, e] : first.out) {
        EXPECT_EQ(n.find("corvantine"), std::string::npos) << n;
        EXPECT_EQ(e, 0);
        if (n.rfind("midi_through", 0) == 0) through = n;
        if (virmidi.empty() && n.rfind("virtual_raw_midi_", 0) == 0) virmidi = n;
    }
    for (const auto& [n, e] : first.in) EXPECT_EQ(n.find("corvantine"), std::string::npos) << n;
    EXPECT_EQ(through, "midi_through_midi_through_port-0_14_0");
    std::string names;
    for (const auto& [n, e] : first.out) names += n + " ";
    ASSERT_FALSE(virmidi.empty()) << names;
    EXPECT_GE(flagOf(first.in, virmidi), 0) << "a VirMIDI port reads and writes";

    // "virtual_raw_midi_C-D_..." names card C, device D.
    int card = -1, dev = -1;
    ASSERT_EQ(std::sscanf(virmidi.c_str(), "virtual_raw_midi_%d-%d", &card, &dev), 2) << virmidi;
    const std::string raw = "/dev/snd/midiC" + std::to_string(card) + "D" + std::to_string(dev);
    rawFd = open(raw.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(rawFd, 0) << raw;

    client.send(server.port(), Msg("/midi/out/enable").s(virmidi).i(1).bytes());
    const Lists enabled = expectLists("/midi/ports");
    EXPECT_EQ(flagOf(enabled.out, virmidi), 1);
    for (const auto& [n, e] : enabled.in) EXPECT_EQ(n.find("corvantine"), std::string::npos) << n;

    client.send(server.port(), Msg("/midi/out/note_on").s(virmidi).i(1).i(60).i(100).bytes());
    EXPECT_EQ(readRaw(rawFd, 3, 30000ms), (std::vector<uint8_t>{0x90, 0x3C, 0x64})) << server.err();

    client.send(server.port(), Msg("/midi/in/enable").s(virmidi).i(1).bytes());
    EXPECT_EQ(flagOf(expectLists("/midi/ports").in, virmidi), 1);
    const uint8_t note[] = {0x91, 0x40, 0x7F};
    ASSERT_EQ(write(rawFd, note, sizeof note), 3);
    const auto in = expect("/midi/in/note_on");
    EXPECT_EQ(in.tags, ",siii");
    if (in.ok && in.tags == ",siii") {
        EXPECT_EQ(in.s(0), virmidi);
        EXPECT_EQ(in.i(1), 2);
        EXPECT_EQ(in.i(2), 64);
        EXPECT_EQ(in.i(3), 127);
    }

    // One beat of clock: 24 pulses, through the scheduler and back.
    client.send(server.port(), Msg("/midi/clock/beat").s(virmidi).i(240).bytes());
    EXPECT_EQ(readRaw(rawFd, 24, 30000ms), std::vector<uint8_t>(24, 0xF8)) << server.err();

    // The service's threads run only with a sequencer: their names are
    // held to ARCHITECTURE.md's thread table here.
    const std::string architecture = std::string(CORV_SOURCE_DIR) + "/ARCHITECTURE.md";
    const auto documented = e2e::documentedThreadNames(architecture);
    ASSERT_FALSE(documented.empty()) << "no thread names read from " << architecture;
    std::string faults;
    EXPECT_TRUE(e2e::eventually(
        [&] {
            faults = e2e::threadNameFaults(server.pid(), documented);
            return faults.empty();
        },
        10000ms))
        << faults;
    const auto running = e2e::namesOf(server.pid());
    for (const char* name : {"cv-midi-input", "cv-midi-hotswap", "cv-midi-watch"})
        EXPECT_EQ(running.count(name), 1u) << "no thread \"" << name << "\" runs";
}

}  // namespace

}  // namespace midi_sequencer_test
