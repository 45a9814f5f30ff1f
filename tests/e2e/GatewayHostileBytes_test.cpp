// Bytes that once ended the real server through its control surfaces: a
// blob whose length runs past the packet followed by one more argument,
// sent to every address family the gateway handles, over every command
// transport, alone, inside a bundle and inside a "/schedule"; and client
// times, beats, tempi and quanta that Link's 64-bit beat arithmetic cannot
// carry. The server drops the first (and says so in its log), refuses the
// second with "/clock/unsupported", and keeps answering.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "ShmPeer.h"
#include "SocketClients.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using osc_test::Msg;

namespace gateway_hostile_bytes_test {

namespace {

// One address of each handler that reads with a parser of its own, and two
// the synthesis world reads, for comparison.
const char* const kAddresses[] = {
    "/clock/tempo/set",         "/clock/rpc/beat_at_time",    "/clock/peers/get",
    "/clock/visibility",        "/clock/no/such/verb",        "/corvantine/record/start",
    "/corvantine/devices/switch", "/corvantine/notify",       "/corvantine/clock/offset",
    "/midi/notify/subscribe",   "/midi/clock/beat",           "/gamepad/notify/subscribe",
    "/osc/send",                "/osc/notify/subscribe",      "/s_new",
    "/status",
};

// The address, type tags with a blob that claims 0x73696e65 bytes and one
// more argument, and eight bytes of data.
std::string lyingBlob(const std::string& address, const std::string& tags) {
    return osc_test::str(address) + osc_test::str(tags) + osc_test::word(0x73696e65) + "abcd" +
           osc_test::word(0);
}

std::vector<std::string> killers() {
    std::vector<std::string> out;
    for (const char* a : kAddresses) {
        for (const char* tags : {",bb", ",rbb", ",sb", ",b[b]"}) out.push_back(lyingBlob(a, tags));
        // Inside a bundle, and as the packet a "/schedule" carries.
        out.push_back(osc_test::bundle({lyingBlob(a, ",bb")}));
        out.push_back(Msg("/schedule").h(1).b(lyingBlob(a, ",bb")).bytes());
        // An address whose padding is not all zeros: read up to its first
        // zero it is followed by a word of zeros (no type tags), read up to
        // the first word ending in zero it is followed by the lying blobs.
        if (std::string(a).size() % 4 != 3) {
            std::string uneven = osc_test::str(a);
            uneven.back() = 'x';
            out.push_back(uneven + osc_test::word(0) + lyingBlob("", ",bb").substr(4));
        }
    }
    // A bundle whose element claims more than the bundle holds, and one
    // nested past every depth a reader allows.
    std::string lying = osc_test::bundle({Msg("/clock/tempo/get").bytes()});
    lying.replace(16, 4, osc_test::word(4096));
    out.push_back(lying);
    std::string deep = Msg("/clock/tempo/get").bytes();
    for (int i = 0; i < 70; ++i) deep = osc_test::bundle({deep});
    out.push_back(deep);
    return out;
}

// One way of talking to a server, the same for every transport.
struct Client {
    std::function<bool(const std::string&)> send;
    std::function<std::optional<std::string>(const std::string&, std::chrono::milliseconds)> receive;
};

template <class C>
Client clientOf(std::shared_ptr<C> c, std::function<bool(C&, const std::string&)> send) {
    return Client{[c, send](const std::string& p) { return send(*c, p); },
                  [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); }};
}

// Starts the server on a stream transport and connects one framed client.
bool startStream(ServerProcess& s, const std::vector<std::string>& args, const std::string& banner, Client& c,
                 const std::function<bool(e2e::StreamClient&)>& connect) {
    s.launch(args);
    if (!s.waitForErr(banner, 20s)) return false;
    auto stream = std::make_shared<e2e::StreamClient>();
    if (!connect(*stream)) return false;
    c = clientOf<e2e::StreamClient>(stream, [](e2e::StreamClient& t, const std::string& p) { return t.send(p); });
    return true;
}

struct Transport {
    const char* name;
    std::function<bool(ServerProcess&, const TempDir&, Client&)> start;
};

const Transport kTransports[] = {
    {"UDP",
     [](ServerProcess& s, const TempDir&, Client& c) {
         if (!s.start()) return false;
         const int port = s.port();
         c = clientOf<e2e::UdpClient>(std::make_shared<e2e::UdpClient>(),
                                      [port](e2e::UdpClient& u, const std::string& p) { return u.send(port, p); });
         return true;
     }},
    {"TCP",
     [](ServerProcess& s, const TempDir&, Client& c) {
         const int port = e2e::freeTcpPort();
         return startStream(s, {"--tcp", std::to_string(port)}, "  TCP port " + std::to_string(port), c,
                            [port](e2e::StreamClient& t) { return t.connectTcp(port); });
     }},
    {"UnixStream",
     [](ServerProcess& s, const TempDir& dir, Client& c) {
         const std::string path = dir / "cmd.sock";
         return startStream(s, {"--uds", path}, "  UDS stream socket " + path, c,
                            [path](e2e::StreamClient& t) { return t.connectUnix(path); });
     }},
    {"UnixDatagram",
     [](ServerProcess& s, const TempDir& dir, Client& c) {
         const std::string path = dir / "cmd.sock";
         s.launch({"--uds-dgram", path});
         if (!s.waitForErr("  UDS dgram socket " + path, 20s)) return false;
         c = clientOf<e2e::UnixDgramClient>(
             std::make_shared<e2e::UnixDgramClient>(dir / "client"),
             [path](e2e::UnixDgramClient& u, const std::string& p) { return u.send(path, p); });
         return true;
     }},
    {"SharedMemory",
     [](ServerProcess& s, const TempDir&, Client& c) {
         s.launch({"--shm-commands"});
         if (!s.waitForErr("  SHM command plane", 20s)) return false;
         auto peer = std::make_shared<e2e::ShmPeer>(s.port());
         if (!peer->ok()) return false;
         c = clientOf<e2e::ShmPeer>(peer, [](e2e::ShmPeer& p, const std::string& b) { return p.sendCommand(b); });
         return true;
     }},
};

}  // namespace

TEST(GatewayHostileBytes, EveryTransportDropsLyingPacketsAndKeepsAnswering) {
    const std::vector<std::string> packets = killers();
    for (const Transport& tr : kTransports) {
        SCOPED_TRACE(tr.name);
        TempDir dir("gate");
        ServerProcess server;
        Client client;
        ASSERT_TRUE(tr.start(server, dir, client)) << server.err();

        int sent = 0;
        for (const std::string& p : packets) {
            ASSERT_TRUE(client.send(p)) << "packet " << sent;
            // Every few packets the server must still answer.
            if (++sent % 16 == 0) {
                ASSERT_TRUE(client.send(Msg("/sync").i(sent).bytes()));
                auto synced = client.receive("/synced", 5000ms);
                ASSERT_TRUE(synced) << "no /synced after packet " << sent << "\n" << server.err();
                EXPECT_EQ(osc_test::parse(*synced).i(0), sent);
            }
        }
        ASSERT_TRUE(client.send(Msg("/status").bytes()));
        EXPECT_TRUE(client.receive("/status.reply", 5000ms)) << server.err();
        // A well-formed control command still goes through the same door.
        ASSERT_TRUE(client.send(Msg("/clock/tempo/set").f(100.f).bytes()));
        ASSERT_TRUE(client.send(Msg("/clock/tempo/get").i(5).bytes()));
        auto tempo = client.receive("/clock/tempo.reply", 5000ms);
        ASSERT_TRUE(tempo) << server.err();
        EXPECT_DOUBLE_EQ(osc_test::parse(*tempo).d(0), 100.0);
        EXPECT_TRUE(server.waitForErr("ERROR: malformed OSC packet", 5000ms)) << server.err();
        EXPECT_TRUE(server.running());
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    }
}

namespace {

struct GatewayClock : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(server.start()) << server.err(); }
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
        }
    }
    std::optional<osc_test::Parsed> next() {
        const auto r = client.receive(3000ms);
        if (!r) return std::nullopt;
        return osc_test::parse(*r);
    }

    ServerProcess server;
    e2e::UdpClient client;
};

}  // namespace

TEST_F(GatewayClock, ValuesLinkCannotCarryAreRefusedNotAnswered) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float kNaN = std::nanf("");
    const int64_t now = 3'900'000'000'000'000;  // NTP microseconds, in 2023
    const int64_t far = int64_t{1} << 62;
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    std::vector<Msg> cases;
    for (const char* timeline : {"", "link/", "midi:keys/"}) {
        const std::string c = std::string("/clock/") + timeline;
        for (const char* verb : {"rpc/beat_at_time", "rpc/phase_at_time", "rpc/beat_phase_at_time"}) {
            for (int64_t t : {far, -far, kMax, kMin}) cases.push_back(Msg(c + verb).h(t).f(4.f));
            for (float q : {1e30f, kInf, -kInf, kNaN, -1e30f}) cases.push_back(Msg(c + verb).h(now).f(q));
        }
        for (float b : {1e30f, -1e30f, kNaN, kInf, -kInf}) cases.push_back(Msg(c + "rpc/time_at_beat").f(b).f(4.f));
        for (int64_t b : {kMax, kMin}) cases.push_back(Msg(c + "rpc/time_at_beat").h(b).f(4.f));
        for (float q : {1e30f, kNaN, kInf}) cases.push_back(Msg(c + "rpc/time_at_beat").f(1.f).f(q));
        for (float q : {1e30f, -kInf, kInf, kNaN}) cases.push_back(Msg(c + "rpc/beat_phase_now").f(q));
        for (float bpm : {kNaN, kInf, -kInf}) cases.push_back(Msg(c + "tempo/set").f(bpm));
    }
    int token = 100;
    for (Msg& m : cases) {
        m.i(++token);
        const std::string bytes = m.bytes();
        const std::string address = osc_test::parse(bytes).address;
        SCOPED_TRACE(address + " case " + std::to_string(token));
        ASSERT_TRUE(client.send(server.port(), bytes));
        const auto r = next();
        ASSERT_TRUE(r) << server.err();
        EXPECT_EQ(r->address, "/clock/unsupported");
        EXPECT_EQ(r->tags, ",si");
        if (r->tags == ",si") {
            EXPECT_EQ(r->s(0), address);
            EXPECT_EQ(r->i(1), token);
        }
    }
    // Values inside the range still get numbers, and the server still answers.
    ASSERT_TRUE(client.send(server.port(), Msg("/clock/rpc/beat_at_time").h(now).f(4.f).i(1).bytes()));
    auto beat = next();
    ASSERT_TRUE(beat) << server.err();
    EXPECT_EQ(beat->address, "/clock/rpc/beat_at_time.reply");
    EXPECT_TRUE(std::isfinite(beat->d(0)));
    ASSERT_TRUE(client.send(server.port(), Msg("/clock/rpc/time_at_beat").f(1e6f).f(4.f).i(2).bytes()));
    auto time = next();
    ASSERT_TRUE(time) << server.err();
    EXPECT_EQ(time->address, "/clock/rpc/time_at_beat.reply");
    ASSERT_TRUE(client.send(server.port(), Msg("/sync").i(3).bytes()));
    auto synced = client.receiveAddress("/synced", 3000ms);
    ASSERT_TRUE(synced) << server.err();
    EXPECT_TRUE(server.running());
}

}  // namespace gateway_hostile_bytes_test
