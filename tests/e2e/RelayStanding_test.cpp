// Unity: alone — its tests move the test thread between network namespaces, and a test that fails half-way may leave it in one.
// A relay keeps its sender's standing, through the real program: an allowed
// host on the other side of a veth pair asks the server to "/osc/send" file
// commands and "/quit" back to this host, to the server itself and to a
// second server bound to loopback only, in every form a destination can take
// and through every door a command can come by; each is refused with its
// reason and nothing changes, while a local sender's relay still goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Eventually.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace relay_standing_test {

namespace {

const std::string kHost = "relays for other hosts may not reach this host: ";
const std::string kPorts = "relays for other hosts may not reach this server's ports: ";

// The frames a buffer holds, from loopback.
int frames(e2e::ServerPeer& p, int buffer) {
    const Parsed r = p.ask(Msg("/b_query").i(buffer), "/b_info");
    return r.ok ? r.i(1) : -1;
}

// How the other host speaks to the server: a datagram socket of one family
// or a TCP connection, each made on the other side of the pair.
struct Remote {
    std::string name;
    std::function<bool(const std::string&)> send;
    std::function<std::optional<std::string>(const std::string&, std::chrono::milliseconds)> receiveAddress;
};

// The refusal of the remote's last packet; a refusal that waits for a name's
// lookup may come after later answers.
std::optional<Parsed> refusal(Remote& remote) {
    const auto got = remote.receiveAddress("/fail", 5s);
    if (!got) return std::nullopt;
    return osc_test::parse(*got);
}

// The server's answer to the remote's last packet and to a "/sync" sent
// after it: the "/fail" when one came first, else nothing. The "/synced"
// says the server had handled the packet.
std::optional<Parsed> failBeforeSynced(Remote& remote, int id) {
    if (!remote.send(Msg("/sync").i(id).bytes())) return std::nullopt;
    std::optional<Parsed> fail;
    for (;;) {
        const auto got = remote.receiveAddress("", 5s);
        if (!got) {
            ADD_FAILURE() << remote.name << ": no /synced " << id;
            return fail;
        }
        const Parsed p = osc_test::parse(*got);
        if (p.address == "/fail" && !fail) fail = p;
        if (p.address == "/synced" && p.i(0) == id) return fail;
    }
}

}  // namespace

TEST(RelayStanding, ARelayForAnotherHostNeverComesBackToThisHost) {
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    e2e::TempDir dir("relay");
    const std::string sound = dir / "in.wav";

    ASSERT_TRUE(net.enterA());
    // The second server on this host, bound to loopback only (another
    // user's, say): it takes every local sender as one of its own.
    auto second = std::make_unique<e2e::ServerPeer>();
    ASSERT_TRUE(second->server.start()) << second->server.err();
    const int secondPort = second->server.port();
    ASSERT_TRUE(second->ask(Msg("/b_alloc").i(0).i(64).i(1), "/done").ok);
    ASSERT_TRUE(net.leave());

    // The server the other host may command: over UDP on both families, on
    // IPv4 alone, and over TCP.
    struct Setup {
        const char* name;
        std::vector<std::string> extra;
        bool tcp;
    };
    const Setup setups[] = {
        {"-B ::", {"-B", "::"}, false},
        {"-B 0.0.0.0", {"-B", "0.0.0.0"}, false},
        {"TCP", {"-B", "0.0.0.0"}, true},
    };
    int written = 0;
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        ASSERT_TRUE(net.enterA());
        auto first = std::make_unique<e2e::ServerPeer>();
        std::vector<std::string> extra = setup.extra;
        for (const std::string& a : {net.addressB(), net.addressB6()}) extra.insert(extra.end(), {"--allow", a});
        const int tcpPort = setup.tcp ? e2e::freeTcpPort() : 0;
        if (setup.tcp) extra.insert(extra.end(), {"--tcp", std::to_string(tcpPort)});
        if (setup.tcp) {
            first->server.launch(extra);
            ASSERT_TRUE(first->server.waitForErr("  TCP port " + std::to_string(tcpPort), 20s)) << first->server.err();
        } else {
            ASSERT_TRUE(first->server.start(extra)) << first->server.err();
        }
        const int port = setup.tcp ? tcpPort : first->server.port();
        e2e::StreamClient localTcp;
        if (setup.tcp) {
            ASSERT_TRUE(localTcp.connectTcp(tcpPort));
        }
        // Its local clients' own doings: a sound file written, a cue port on
        // every interface.
        const auto askLocal = [&](const Msg& m, const std::string& reply) {
            if (!setup.tcp) return first->ask(m, reply).ok;
            return localTcp.send(m.bytes()) && localTcp.receiveAddress(reply, 5s).has_value();
        };
        const auto sendLocal = [&](const Msg& m) {
            if (setup.tcp) return localTcp.send(m.bytes());
            first->send(m);
            return true;
        };
        ASSERT_TRUE(askLocal(Msg("/b_alloc").i(0).i(64).i(1), "/done"));
        if (written++ == 0) {
            ASSERT_TRUE(askLocal(Msg("/b_write").i(0).s(sound).s("wav").s("int16"), "/done"));
        }
        const int cuePort = e2e::freeUdpPort();
        ASSERT_TRUE(sendLocal(Msg("/osc/cue-server/config").i(cuePort).i(0).i(0)));
        ASSERT_TRUE(first->server.waitForErr("cue server listening on port " + std::to_string(cuePort), 5s));

        ASSERT_TRUE(net.enterB());
        std::vector<Remote> remotes;
        auto udp4 = std::make_shared<e2e::UdpSocket>(net.addressB());
        auto udp6 = std::make_shared<e2e::UdpSocket>(net.addressB6());
        auto tcp = std::make_shared<e2e::StreamClient>();
        auto target = std::make_shared<e2e::UdpSocket>(net.addressB());
        if (setup.tcp) {
            ASSERT_TRUE(tcp->connectTcp(tcpPort, 5s, net.addressA()));
            remotes.push_back({"TCP from " + net.addressB(), [tcp](const std::string& p) { return tcp->send(p); },
                               [tcp](const std::string& a, std::chrono::milliseconds w) {
                                   return a.empty() ? tcp->receive(w) : tcp->receiveAddress(a, w);
                               }});
        } else {
            const std::string a4 = net.addressA(), a6 = net.addressA6();
            remotes.push_back({"UDP from " + net.addressB(),
                               [udp4, a4, port](const std::string& p) { return udp4->sendTo(a4, port, p); },
                               [udp4](const std::string& a, std::chrono::milliseconds w) {
                                   return a.empty() ? udp4->receive(w) : udp4->receiveAddress(a, w);
                               }});
            if (setup.extra[1] == "::")
                remotes.push_back({"UDP from " + net.addressB6(),
                                   [udp6, a6, port](const std::string& p) { return udp6->sendTo(a6, port, p); },
                                   [udp6](const std::string& a, std::chrono::milliseconds w) {
                                       return a.empty() ? udp6->receive(w) : udp6->receiveAddress(a, w);
                                   }});
        }
        ASSERT_TRUE(net.leave());

        // Every form of a destination that comes back to this host.
        struct Destination {
            std::string host;
            int port;
            std::string why;
        };
        const std::vector<Destination> destinations = {
            {"127.0.0.1", secondPort, kHost + "127.0.0.1 is a loopback address"},
            {"127.0.0.1", port, kHost + "127.0.0.1 is a loopback address"},
            {"127.42.0.9", secondPort, kHost + "127.42.0.9 is a loopback address"},
            {"::ffff:127.0.0.1", secondPort, kHost + "::ffff:127.0.0.1 is a loopback address"},
            {"::1", port, kHost + "::1 is a loopback address"},
            {"0.0.0.0", secondPort, kHost + "0.0.0.0 stands for this host"},
            {"::", port, kHost + ":: stands for this host"},
            {"::127.0.0.1", secondPort, kHost + "::127.0.0.1 is an IPv4-compatible address, which a tunnel takes to 127.0.0.1"},
            // Names, from the hosts file and from the resolver.
            {"localhost", secondPort, kHost + "127.0.0.1 is a loopback address"},
            {"127.1", secondPort, kHost + "127.0.0.1 is a loopback address"},
            {"no-such-host.invalid", secondPort, "the host name does not resolve"},
            {net.addressA(), port, kHost + net.addressA() + " is one of its addresses"},
            {"::ffff:" + net.addressA(), secondPort, kHost + "::ffff:" + net.addressA() + " is one of its addresses"},
            {net.addressA6(), port, kHost + net.addressA6() + " is one of its addresses"},
            {"224.0.0.1", port, kHost + "224.0.0.1 is a group address"},
            {"ff02::1", port, kHost + "ff02::1 is a group address"},
            {"255.255.255.255", secondPort, kHost + "255.255.255.255 is a broadcast address"},
            // This server's ports, whatever address leads there.
            {net.addressB(), port, kPorts + std::to_string(port) + " is one"},
            {net.addressB(), cuePort, kPorts + std::to_string(cuePort) + " is one"},
        };
        int id = 0;
        for (Remote& remote : remotes) {
            SCOPED_TRACE(remote.name);
            for (const Destination& d : destinations) {
                SCOPED_TRACE(d.host + ":" + std::to_string(d.port));
                const std::string payloads[] = {
                    Msg("/b_write").i(0).s(dir / ("relayed" + std::to_string(id) + ".wav")).s("wav").s("int16").bytes(),
                    Msg("/b_allocRead").i(5).s(sound).bytes(),
                    Msg("/quit").bytes(),
                };
                for (const std::string& payload : payloads) {
                    const std::string relay = Msg("/osc/send").s(d.host).i(d.port).b(payload).bytes();
                    // Straight, deferred by "/schedule", and as the inner
                    // packet of a relay to this server itself.
                    const std::string doors[] = {
                        relay,
                        Msg("/schedule").f(0.0f).b(relay).bytes(),
                        Msg("/osc/send").s("127.0.0.1").i(port).b(relay).bytes(),
                    };
                    for (const std::string& door : doors) {
                        ASSERT_TRUE(remote.send(door));
                        const auto fail = refusal(remote);
                        ASSERT_TRUE(fail) << "the relay went without a word";
                        EXPECT_EQ(fail->s(0), "/osc/send");
                        // The relay of a relay is refused at its first step.
                        EXPECT_EQ(fail->s(1), &door == &doors[2] ? kHost + "127.0.0.1 is a loopback address"
                                                                 : d.why);
                    }
                    // Inside a bundle or a completion message the command is
                    // not run at all: nothing goes, and nothing answers for it.
                    for (const std::string& inside :
                         {osc_test::bundle({relay}), Msg("/b_alloc").i(7).i(8).i(1).b(relay).bytes()}) {
                        ASSERT_TRUE(remote.send(inside));
                        EXPECT_FALSE(failBeforeSynced(remote, ++id));
                    }
                }
            }
            // An allowed destination elsewhere is still sent to.
            ASSERT_TRUE(remote.send(Msg("/osc/send").s(net.addressB()).i(target->localPort()).b(Msg("/x").bytes()).bytes()));
            EXPECT_TRUE(target->receiveAddress("/x", 5s)) << first->server.err();
        }

        // Nothing changed, here or in the second server.
        for (e2e::ServerPeer* p : {second.get(), first.get()}) {
            if (p == first.get() && setup.tcp) continue;
            EXPECT_EQ(frames(*p, 5), 0) << p->server.err();
            EXPECT_TRUE(p->server.running());
        }
        for (int n = 0; n <= id; ++n) EXPECT_FALSE(std::filesystem::exists(dir / ("relayed" + std::to_string(n) + ".wav")));
        EXPECT_EQ(second->server.err().find("/quit from"), std::string::npos) << second->server.err();
        EXPECT_EQ(first->server.err().find("/quit from"), std::string::npos) << first->server.err();
        // A local sender's relay is unchanged: it reaches the second server.
        ASSERT_TRUE(sendLocal(Msg("/osc/send").s("127.0.0.1").i(secondPort).b(Msg("/b_allocRead").i(6).s(sound).bytes())));
        EXPECT_TRUE(e2e::eventually([&] { return frames(*second, 6) == 64; }, 5s)) << second->server.err();
        EXPECT_EQ(second->ask(Msg("/b_free").i(6), "/done").ok, true);
        EXPECT_EQ(first->server.stop(), 0) << first->server.err();
    }
    EXPECT_EQ(second->server.stop(), 0) << second->server.err();
}

}  // namespace relay_standing_test
