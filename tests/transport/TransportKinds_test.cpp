// The table of command transport kinds drives the command line's parser,
// its help text and TransportSet: every row is accepted, listed, chosen,
// made and started without a reader knowing it by name.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "transport/TransportKinds.h"
#include "transport/TransportSet.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;

namespace transport_kinds_test {

namespace {

StartupOptions parseKindArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "corvantine");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parseStartupOptions(int(argv.size()), argv.data());
}

// A value the row's option reads without a mistake.
std::string sampleKindValue(const TransportKindRow& row, const e2e::TempDir& dir) {
    return row.port != nullptr ? "7000" : dir / "kind.sock";
}

// The packets a transport hands to its ingest.
struct KindIngest {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> packets;
    IngestFn fn() {
        return [this](const uint8_t* data, uint32_t len, uint32_t) {
            std::lock_guard<std::mutex> l(m);
            packets.emplace_back(reinterpret_cast<const char*>(data), len);
            cv.notify_all();
            return true;
        };
    }
    bool waitFor(const std::string& packet) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] {
            for (const std::string& p : packets)
                if (p == packet) return true;
            return false;
        });
    }
};

}  // namespace

TEST(TransportKinds, EveryOptionIsAcceptedListedAndChoosesItsKind) {
    const e2e::TempDir dir("kinds");
    const std::string usage(kUsageText, kUsageTextLength);
    for (size_t k = 0; k < kTransportKindCount; ++k) {
        const TransportKindRow& row = kTransportKinds[k];
        if (row.option == nullptr) continue;
        SCOPED_TRACE(row.option);
        bool accepted = false;
        for (size_t a = 0; a < kAcceptedOptionCount; ++a)
            accepted |= kAcceptedOptions[a].name == std::string(row.option) &&
                        kAcceptedOptions[a].takesValue == (row.value != nullptr);
        EXPECT_TRUE(accepted);

        // Listed on a line of its own with its value word and its first line of help.
        std::string label = std::string("\n  ") + row.option;
        if (row.value != nullptr) label += std::string(" <") + row.value + ">";
        const std::string help = std::string(row.help).substr(0, std::string(row.help).find('\n'));
        const size_t at = usage.find(label + " ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(usage.substr(usage.find_first_not_of(' ', at + label.size()), help.size() + 1), help + "\n");

        std::vector<std::string> args{row.option};
        if (row.value != nullptr) args.push_back(sampleKindValue(row, dir));
        const StartupOptions o = parseKindArgs(args);
        if (row.unavailable != nullptr) {
            EXPECT_EQ(o.error, "[corvantine] ERROR: " + args[0] + " " + args[1] + ": " + row.unavailable + "\n");
            continue;
        }
        ASSERT_EQ(o.error, "");
        EXPECT_TRUE(asksForTransport(row, o));
        const TransportChoice choice = chooseTransport(o);
        EXPECT_TRUE(choice.ok) << choice.error;
        EXPECT_EQ(choice.kind, row.kind);
        // Two kinds at once are refused, whichever the second is.
        for (size_t j = 0; j < kTransportKindCount; ++j) {
            const TransportKindRow& other = kTransportKinds[j];
            if (j == k || other.option == nullptr || other.unavailable != nullptr) continue;
            std::vector<std::string> both = args;
            both.push_back(other.option);
            if (other.value != nullptr) both.push_back(other.port != nullptr ? "7001" : dir / "other.sock");
            EXPECT_FALSE(chooseTransport(parseKindArgs(both)).ok) << other.option;
        }
    }
}

// Each kind's transport, made and started by the set, hands a client's
// packet to the engine's ingest (the shared-memory kind has no socket: it
// starts once the engine has a peer plane, and not before).
TEST(TransportKinds, TransportSetMakesAndStartsEveryKind) {
    const e2e::TempDir dir("kindset");
    const std::string packet = osc_test::Msg("/status").bytes();
    using Deliver = std::function<bool(const StartupOptions&)>;
    struct Case {
        TransportKind kind;
        std::function<std::vector<std::string>()> args;
        Deliver deliver;  // empty: no socket to send on
    };
    const std::vector<Case> cases = {
        {TransportKind::Udp, [] { return std::vector<std::string>{"-u", std::to_string(e2e::freeUdpPort())}; },
         [&](const StartupOptions& o) { return e2e::UdpClient().send(o.config.udpPort, packet); }},
        {TransportKind::Tcp, [] { return std::vector<std::string>{"--tcp", std::to_string(e2e::freeTcpPort())}; },
         [&](const StartupOptions& o) {
             e2e::StreamClient c;
             return c.connectTcp(o.tcpPort) && c.send(packet);
         }},
        {TransportKind::UdsStream, [&] { return std::vector<std::string>{"--uds", dir / "stream.sock"}; },
         [&](const StartupOptions& o) {
             e2e::StreamClient c;
             return c.connectUnix(o.udsPath) && c.send(packet);
         }},
        {TransportKind::UdsDgram, [&] { return std::vector<std::string>{"--uds-dgram", dir / "dgram.sock"}; },
         [&](const StartupOptions& o) { return e2e::UnixDgramClient("").send(o.udsDgramPath, packet); }},
        {TransportKind::ShmCommands, [] { return std::vector<std::string>{"--shm-commands"}; }, nullptr},
    };
    for (size_t k = 0; k < kTransportKindCount; ++k) {
        const TransportKindRow& row = kTransportKinds[k];
        SCOPED_TRACE(row.option ? row.option : "UDP");
        const Case* c = nullptr;
        for (const Case& each : cases)
            if (each.kind == row.kind) c = &each;
        if (c == nullptr) {
            // Only a kind this system refuses may go without a case.
            EXPECT_NE(row.unavailable, nullptr);
            continue;
        }
        // A port proven free may be taken by another test before the set
        // binds it: a set that cannot bind is made again on another.
        bool bound = false;
        for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
            const StartupOptions o = parseKindArgs(c->args());
            ASSERT_EQ(o.error, "");
            ASSERT_EQ(chooseTransport(o).kind, row.kind);
            // Outlive the set, whose shared-memory transport keeps the slot.
            ShmPeerPlaneHeader plane{};
            std::atomic<ShmPeerPlaneHeader*> noPlane{nullptr};
            std::atomic<ShmPeerPlaneHeader*> planeSlot{&plane};
            KindIngest ingest;
            TransportSet set(row.kind, o, ingest.fn());
            EXPECT_NE(set.commandTransport(), nullptr);
            EXPECT_EQ(set.description(), transportDescription(row.kind, o));
            bound = set.listen() && (c->deliver == nullptr || set.start(nullptr));
            if (bound && c->deliver) {
                EXPECT_TRUE(c->deliver(o));
                EXPECT_TRUE(ingest.waitFor(packet));
            } else if (bound) {
                EXPECT_FALSE(set.start(&noPlane));
                EXPECT_TRUE(set.start(&planeSlot));
            }
            set.closeIngest();
            set.disconnect();
        }
        EXPECT_TRUE(bound);
    }
}

}  // namespace transport_kinds_test
