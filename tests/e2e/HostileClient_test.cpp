// The real server under a bounded stream of malformed and hostile packets:
// cut arguments, bundles whose sizes lie, tags without data, huge counts and
// ids, garbage definitions and noise. Afterwards it must still answer, and
// once everything is freed its real-time pool must be back where it started.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::UdpClient;
using osc_test::Msg;

namespace hostile_client_test {

namespace {

// Builds a well-formed definition that serves two purposes: the test loads it intact, and
// garbageDefinition() damages copies of it. Its name must stay the string message() sends, or no
// random command could name a loaded definition.
std::string toneDefinition() {
    qxgf::Def def("soak-tone");
    int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    return qxgf::file({def});
}

// Commands a client may send without touching the server's files or ending it.
const char* const kCommands[] = {
    "/s_new", "/s_newargs", "/n_set", "/n_setn", "/n_fill", "/n_map", "/n_mapn", "/n_mapa", "/n_free",
    "/n_run", "/n_before", "/n_after", "/n_order", "/n_query", "/n_trace", "/s_get", "/s_getn",
    "/s_noid", "/g_new", "/p_new", "/g_head", "/g_tail", "/g_freeAll", "/g_deepFree", "/g_queryTree",
    "/g_dumpTree", "/b_alloc", "/b_free", "/b_zero", "/b_set", "/b_setn", "/b_fill", "/b_get",
    "/b_getn", "/b_gen", "/b_query", "/b_close", "/b_read", "/b_allocRead", "/c_set", "/c_setn",
    "/c_fill", "/c_get", "/c_getn", "/d_recv", "/d_free", "/notify", "/status", "/sync",
    "/rtMemoryStatus", "/version", "/u_cmd", "/cmd", "/error"};

// Each call to next() yields one packet, and all choices draw from the single generator, so a
// given seed repeats the same stream on the same standard library. Adding or removing one draw
// changes every packet after it.
class Hostile {
public:
    explicit Hostile(uint32_t seed) : mRng(seed) {}

    std::string next() {
        // Six of the eight outcomes pick a particular kind of damage; 6 and 7 fall to the default,
        // so about a quarter of the packets are correctly framed messages with random arguments.
        switch (pick(8)) {
            case 0: return cut(message());
            case 1: return lyingBundle();
            case 2: return tagsWithoutData();
            case 3: return hugeNumbers();
            case 4: return garbageDefinition();
            case 5: return noise();
            default: return message();
        }
    }

private:
    // Returns 0 to n - 1. n must be at least 1: for 0 the bound would wrap to the largest
    // uint32_t.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(mRng); }
    int32_t edgeInt() {
        static const int32_t kEdges[] = {0, 1, -1, 2, 127, 1000, 1023, 1024, INT32_MAX, INT32_MIN, INT32_MAX - 1};
        // One draw in three is any 32-bit pattern, negative ones included; the others come from
        // the table of boundary values.
        return pick(3) == 0 ? int32_t(mRng()) : kEdges[pick(sizeof kEdges / sizeof kEdges[0])];
    }
    const char* command() { return kCommands[pick(sizeof kCommands / sizeof kCommands[0])]; }

    std::string message() {
        Msg m(command());
        const uint32_t n = pick(7);
        // Zero to six arguments, chosen without regard to what the command expects. Integers take
        // two of the five outcomes.
        for (uint32_t i = 0; i < n; ++i) {
            switch (pick(5)) {
                case 0: m.s(pick(2) ? "soak-tone" : "freq"); break;
                case 1: m.f(pick(2) ? 0.5f : -1e30f); break;
                case 2: m.b(std::string(pick(40), char(pick(256)))); break;
                default: m.i(edgeInt()); break;
            }
        }
        return m.bytes();
    }
    // Keeps 1 to size bytes, so a 16-byte packet may stay whole but never becomes empty.
    std::string cut(std::string p) { return p.substr(0, 1 + pick(uint32_t(p.size()))); }
    std::string lyingBundle() {
        // The explicit length keeps the zero byte that ends the bundle marker; without it the
        // string would stop before that byte.
        std::string b("#bundle\0", 8);
        // The two words form the time tag, whose value 1 means "immediately" in OSC.
        b += osc_test::word(0) + osc_test::word(1);
        for (uint32_t i = 0, n = 1 + pick(4); i < n; ++i) {
            const std::string e = message();
            // A third of the elements state their true size. A negative edge value turns into a
            // huge unsigned one, and any wrong size also shifts where the next element seems to
            // begin.
            const uint32_t lie = pick(3) == 0 ? uint32_t(e.size()) : uint32_t(edgeInt());
            b += osc_test::word(lie) + e;
        }
        return b;
    }
    std::string tagsWithoutData() {
        std::string tags(",");
        for (uint32_t i = 0, n = 1 + pick(12); i < n; ++i) tags += "ifsbhdm"[pick(7)];
        std::string p = command();
        // Adds one to four zeros, so the string is terminated even when its length is already a
        // multiple of four: "/n_set" grows from 6 to 8 bytes, "/version" from 8 to 12.
        p.append(4 - p.size() % 4, '\0');
        p += tags;
        p.append(4 - tags.size() % 4, '\0');
        return p;
    }
    std::string hugeNumbers() {
        Msg m(command());
        // The largest int sits in second and fourth place, with random edge values around it, to
        // reach counts and ids at several positions.
        m.i(edgeInt()).i(INT32_MAX).i(edgeInt()).i(INT32_MAX).f(3.4e38f).i(edgeInt());
        return m.bytes();
    }
    std::string garbageDefinition() {
        std::string def = toneDefinition();
        for (uint32_t i = 0, n = 1 + pick(6); i < n; ++i) def[pick(uint32_t(def.size()))] = char(mRng());
        // One time in three the damaged definition is also shortened, possibly to nothing. The
        // message around it stays well formed.
        if (pick(3) == 0) def.resize(pick(uint32_t(def.size())));
        return Msg("/d_recv").b(def).bytes();
    }
    std::string noise() {
        // Starts with '/': a leading zero byte would make it a numbered command.
        std::string p("/");
        for (uint32_t i = 0, n = pick(200); i < n; ++i) p += char(mRng());
        return p;
    }

    std::mt19937 mRng;
};

// Returns nothing if no reply with that address arrives within ten seconds. Only the address is
// matched, so callers check the arguments themselves.
std::optional<osc_test::Parsed> ask(UdpClient& c, int port, const std::string& packet,
                                    const std::string& address) {
    c.send(port, packet);
    auto r = c.receiveAddress(address, 10000ms);
    if (!r) return std::nullopt;
    return osc_test::parse(*r);
}

}  // namespace

TEST(HostileClient, ServerSurvivesAndItsPoolComesBack) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.err();
    UdpClient client;
    // The baseline is read before the definition is loaded, so the comparison at the end also
    // covers whatever loading it takes from the pool.
    auto start = ask(client, server.port(), Msg("/rtMemoryStatus").bytes(), "/rtMemoryStatus.reply");
    ASSERT_TRUE(start) << server.err();
    ASSERT_TRUE(ask(client, server.port(), Msg("/d_recv").b(toneDefinition()).bytes(), "/done"));

    Hostile hostile(20261217);
    // A second client sends the stream, so replies to its random commands go to a different sender
    // than the one awaiting answers.
    UdpClient attacker;
    for (int i = 0; i < 4000; ++i) {
        attacker.send(server.port(), hostile.next());
        if (i % 16 == 15) std::this_thread::sleep_for(1ms);  // stay within the socket buffers
    }

    // The echoed id ties the answer to this request.
    auto synced = ask(client, server.port(), Msg("/sync").i(77).bytes(), "/synced");
    ASSERT_TRUE(synced) << "no answer to /sync after the hostile stream\n" << server.err();
    EXPECT_EQ(synced->i(0), 77);

    // Free what the stream may have built, then the pool must be whole again.
    client.send(server.port(), Msg("/g_deepFree").i(0).bytes());
    // The deep free removes synths throughout the tree but leaves the groups; this second command
    // removes those too.
    client.send(server.port(), Msg("/g_freeAll").i(0).bytes());
    // Waiting for this answer puts both frees ahead of the memory reading.
    ASSERT_TRUE(ask(client, server.port(), Msg("/sync").i(78).bytes(), "/synced"));
    auto end = ask(client, server.port(), Msg("/rtMemoryStatus").bytes(), "/rtMemoryStatus.reply");
    ASSERT_TRUE(end) << server.err();
    EXPECT_EQ(end->i(0), start->i(0)) << "real-time pool free bytes";
    // Checked before stop(), which ends the process and expects exit status 0 on SIGTERM.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

}  // namespace hostile_client_test
