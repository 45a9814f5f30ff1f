// One command stream, every transport, one answer: the same command
// programs (tests/support/CommandPrograms.h) sent over UDP, TCP, a Unix
// stream socket, a Unix datagram socket (a client that connects its socket
// and one that does not) and the shared-memory plane give every client the
// same replies and notifications in the same order, but for losses the
// server told with a count. Beside the generated programs, the table holds
// the bursts, the long answers and the oversized packets that once cost a
// client replies on one transport and not on another.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandPrograms.h"
#include "CommandTransports.h"
#include "E2eHelpers.h"
#include "QXgfWriter.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestLane.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace transport_parity_test {
namespace {

// Every one on every transport in the plain lane; a fifth of them where the
// server runs under the emulator or the sanitizers, many times slower.
int programCount() { return e2e::emulated() || e2e::sanitized() ? 100 : 500; }
constexpr int32_t kProgramEnd = 424242;

// Every transport's server, with room for the table's rows: 131,072
// control buses, 12,000 nodes, and clients past the stream transports'
// usual four.
std::vector<std::string> serverOptions(const e2e::CommandTransport& t) {
    std::vector<std::string> o = {"-c", "131072", "-n", "12000", "-m", "65536"};
    const std::string name = t.name;
    if (name == "TCP" || name == "UnixStream") o.insert(o.end(), {"--max-connections", "64"});
    return o;
}

// The unit table without the rows whose synths act by themselves as they
// render (done actions, frees and pauses, "/tr", the replies a unit sends at
// its own rate, a grain that ends its synth): what they do depends on how
// many blocks fall between two packets, which a server rendering in real
// time does not keep alike from one run to the next, least of all on a
// loaded machine or under the emulator.
const command_programs::UnitTable& quietTable() {
    static const command_programs::UnitTable table = [] {
        const std::string text = e2e::sourceFile("examples/units.tsv");
        static const std::set<std::string> acting = {
            "SendTrig", "SendReply", "SendPeakRMS", "Poll", "Dpoll", "PSinGrain",
            "FreeSelf", "PauseSelf", "Free", "Pause", "FreeSelfWhenDone", "PauseSelfWhenDone"};
        std::istringstream lines(text);
        std::string kept, line;
        while (std::getline(lines, line)) {
            bool drop = line.find(":done action") != std::string::npos;
            const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
            if (!drop && b != std::string::npos) {
                std::istringstream names(line.substr(a + 1, b - a - 1));
                for (std::string n; std::getline(names, n, ',');) drop = drop || acting.count(n) != 0;
            }
            if (!drop) kept += line + "\n";
        }
        return command_programs::UnitTable::parse(kept);
    }();
    return table;
}

// What a client heard, as lines that do not depend on the transport or on
// how many blocks rendered meanwhile: every float is a mark (the values
// are the render tests' to judge), and the runs of values a long answer
// was cut into, at whatever size the transport's datagram allows, are
// joined again.
struct Transcript {
    std::vector<std::string> lines;          // replies, in order
    std::vector<std::string> notifications;  // in order too, apart: the world posts them as its blocks end
    uint64_t told = 0;  // losses the server told, with their counts

    void add(const std::string& packet) {
        const Parsed p = osc_test::parse(packet);
        if (!p.ok) {
            lines.push_back("? " + std::to_string(packet.size()) + " bytes");
            return;
        }
        if (p.address == "/fail" && p.tags == ",ssi" &&
            (p.s(1) == "replies lost" || p.s(1) == "notifications lost" || p.s(1) == "commands lost" ||
             p.s(1).rfind("replies lost:", 0) == 0)) {
            told += uint32_t(p.i(2));
            return;
        }
        if (p.address == "/c_setn" || p.address == "/b_setn") {
            addRuns(p);
            return;
        }
        std::string line = p.address + " " + p.tags;
        for (const osc_test::Value& v : p.args) {
            if (std::holds_alternative<int32_t>(v))
                line += " " + std::to_string(std::get<int32_t>(v));
            else if (std::holds_alternative<std::string>(v))
                line += " \"" + std::get<std::string>(v) + "\"";
            else
                line += " ~";
        }
        // "/n_info", the answer to "/n_query", is one of them: it waits in
        // the same queue, behind the node's other news, while the replies to
        // the commands sent after it may go out before the block ends.
        static const std::set<std::string> notified = {"/n_go",   "/n_end",  "/n_off", "/n_on",
                                                       "/n_move", "/n_info", "/tr"};
        (notified.count(p.address) != 0 ? notifications : lines).push_back(line);
    }

    // "/c_setn first+count …", a run that continues the last line's joined to it.
    void addRuns(const Parsed& p) {
        const size_t head = p.address == "/b_setn" ? 1 : 0;
        const std::string prefix = p.address + (head ? " " + std::to_string(p.i(0)) : std::string()) + " ";
        for (size_t k = head; k + 1 < p.args.size();) {
            const int32_t first = p.i(k), count = p.i(k + 1);
            k += 2 + size_t(count);
            if (!lines.empty() && lines.back().rfind(prefix, 0) == 0 && end == first) {
                lines.back() = prefix + std::to_string(start) + "+" + std::to_string(first + count - start);
            } else {
                lines.push_back(prefix + std::to_string(first) + "+" + std::to_string(count));
                start = first;
            }
            end = first + count;
        }
    }
    int64_t start = 0, end = -1;
};

// How many lines of `want` are missing from `got`, which keeps the order
// of those it has; -1, with the reason, when it has one `want` has not there.
int64_t missingFrom(const std::vector<std::string>& want, const std::vector<std::string>& got, std::string& why) {
    size_t w = 0;
    int64_t missing = 0;
    for (const std::string& line : got) {
        while (w < want.size() && want[w] != line) {
            if (missing < 3) why += "missing: \"" + want[w] + "\"\n";
            ++w;
            ++missing;
        }
        if (w == want.size()) {
            why = "\"" + line + "\" came where it did not, or out of order";
            return -1;
        }
        ++w;
    }
    for (size_t k = w; k < want.size() && missing < 3; ++k, ++missing) why += "missing at the end: \"" + want[k] + "\"\n";
    missing = int64_t(want.size()) - int64_t(got.size());
    return missing;
}

// Whether `got` is `want` less at most `told` lines, in the same order.
bool sameButTold(const Transcript& want, const Transcript& got, std::string& why) {
    const int64_t replies = missingFrom(want.lines, got.lines, why);
    const int64_t notes = replies < 0 ? -1 : missingFrom(want.notifications, got.notifications, why);
    if (notes < 0) return false;
    if (uint64_t(replies + notes) > got.told) {
        why += std::to_string(replies + notes) + " lines missing, " + std::to_string(got.told) + " told lost";
        return false;
    }
    return true;
}


// Until "/synced" `id`, which is not kept; false when nothing comes for a while.
bool collect(e2e::TransportClient& c, int32_t id, Transcript* into, std::chrono::milliseconds quiet = 10000ms) {
    for (;;) {
        const auto d = c.receive(quiet);
        if (!d) return false;
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/synced" && p.tags == ",i" && p.i(0) == id) return true;
        if (into != nullptr) into->add(*d);
    }
}

// The end of a program: a reply may overtake a notification posted before
// it (notifications wait while replies fill the ring), so the end is both
// the "/synced" `id` and the "/n_end" of a group made and freed last, behind
// every notification before it. Neither is kept.
bool collectToTheEnd(e2e::TransportClient& c, int32_t id, Transcript& into) {
    bool synced = false, ended = false;
    while (!synced || !ended) {
        const auto d = c.receive(10000ms);
        if (!d) return false;
        const Parsed p = osc_test::parse(*d);
        if (p.address == "/synced" && p.tags == ",i" && p.i(0) == id) {
            synced = true;
        } else if (!p.args.empty() && std::holds_alternative<int32_t>(p.args[0]) && p.i(0) == id &&
                   (p.address == "/n_go" || p.address == "/n_end")) {
            ended = ended || p.address == "/n_end";
        } else {
            into.add(*d);
        }
    }
    return true;
}

// The shared-memory plane's ring refuses a command while full: the peer
// tries again, as a peer does.
bool sendAll(e2e::TransportClient& c, const std::string& packet, bool retries) {
    for (int k = 0; k < 2000; ++k) {
        if (c.send(packet)) return true;
        if (!retries) return false;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// What a program left goes before the next: nodes, buffers, buses, definitions.
std::string resetPacket() {
    std::vector<std::string> e = {Msg("/g_freeAll").i(0).bytes(), Msg("/c_fill").i(0).i(64).f(0.f).bytes()};
    for (int b = 0; b < 16; ++b) e.push_back(Msg("/b_free").i(b).bytes());
    for (int d = 0; d < 3; ++d) e.push_back(Msg("/d_free").s("p" + std::to_string(d)).bytes());
    return osc_test::bundle(e);
}

struct Served {
    const e2e::CommandTransport* transport;
    std::unique_ptr<e2e::TempDir> dir;
    std::unique_ptr<e2e::ServerProcess> server;
    bool retries;
};

std::vector<Served> startEvery() {
    std::vector<Served> all;
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        Served s{&t, std::make_unique<e2e::TempDir>("parity"), std::make_unique<e2e::ServerProcess>(),
                 std::string(t.name) == "SharedMemory"};
        EXPECT_TRUE(t.start(*s.server, *s.dir, serverOptions(t))) << t.name << "\n" << s.server->err();
        all.push_back(std::move(s));
    }
    return all;
}

}  // namespace

// The generated programs, each sent whole over every transport at once (a
// server each, shared by all the programs), then compared line by line.
TEST(TransportParity, EveryProgramGivesTheSameAnswersOnEveryTransport) {
    const command_programs::UnitTable& table = quietTable();
    ASSERT_GT(table.rows().size(), 150u);
    std::vector<command_programs::Program> programs;
    const int count = programCount();
    for (int k = 0; k < count; ++k) {
        command_programs::Choices choices(uint64_t(k) + 1);
        programs.push_back(command_programs::generate(table, choices));
    }
    std::vector<Served> served = startEvery();
    ASSERT_FALSE(HasFailure());
    std::vector<std::vector<Transcript>> heard(served.size(), std::vector<Transcript>(programs.size()));
    std::vector<std::string> broke(served.size());
    std::vector<std::thread> runs;
    const auto began = std::chrono::steady_clock::now();
    for (size_t t = 0; t < served.size(); ++t) {
        runs.emplace_back([&, t] {
            Served& s = served[t];
            e2e::TransportClient c = s.transport->client(*s.server, *s.dir);
            for (size_t p = 0; p < programs.size() && broke[t].empty(); ++p) {
                for (const command_programs::Step& step : programs[p].steps)
                    if (!sendAll(c, step.packet, s.retries)) broke[t] = "program " + std::to_string(p) + ": a send failed";
                // What it left goes too, its answers part of the program's.
                const std::string end = osc_test::bundle({Msg("/g_new").i(kProgramEnd).i(0).i(0).bytes(),
                                                          Msg("/n_free").i(kProgramEnd).bytes(),
                                                          Msg("/sync").i(kProgramEnd).bytes()});
                if (!sendAll(c, resetPacket(), s.retries) || !sendAll(c, end, s.retries) ||
                    !collectToTheEnd(c, kProgramEnd, heard[t][p]))
                    broke[t] = "program " + std::to_string(p) + " was never answered to its end";
            }
        });
    }
    for (std::thread& r : runs) r.join();
    size_t lines = 0, failing = 0;
    for (const Transcript& t : heard[0]) {
        lines += t.lines.size() + t.notifications.size();
        for (const std::string& l : t.lines) failing += l.rfind("/fail", 0) == 0;
    }
    std::printf("[ measure  ] %d programs on %zu transports in %.1f s, %zu lines heard each (%zu of them /fail)\n",
                count, served.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                lines, failing);
    // The reference is the TCP transcript: a stream loses nothing on the way.
    size_t ref = 0;
    for (size_t t = 0; t < served.size(); ++t)
        if (std::string(served[t].transport->name) == "TCP") ref = t;
    for (size_t t = 0; t < served.size(); ++t) {
        SCOPED_TRACE(served[t].transport->name);
        EXPECT_TRUE(broke[t].empty()) << broke[t] << "\n" << served[t].server->err();
        int differing = 0;
        for (size_t p = 0; p < programs.size() && differing < 3; ++p) {
            std::string why;
            if (heard[ref][p].told != 0) {
                ADD_FAILURE() << "the reference lost replies in program " << p;
                ++differing;
            } else if (!sameButTold(heard[ref][p], heard[t][p], why)) {
                ADD_FAILURE() << "program " << p << ": " << why << "\n" << programs[p].describe();
                ++differing;
            }
        }
        EXPECT_EQ(served[t].server->stop(), 0) << served[t].server->err();
    }
}

namespace {

// One row of faults that were a transport's alone: what it sends, and what
// every transport must answer. `client` gives a new client of the row's
// server; a row may use several.
struct FaultRow {
    const char* what;
    // Empty when the row runs; else why a transport has no such case.
    std::function<std::string(const e2e::CommandTransport&)> skip;
    std::function<void(Served&, const std::function<e2e::TransportClient()>& client)> run;
};

int32_t countAnswers(e2e::TransportClient& c, const std::string& address, int32_t expected, uint64_t& told) {
    int32_t n = 0;
    while (n + int32_t(told) < expected) {
        const auto d = c.receive(10000ms);
        if (!d) break;
        const Parsed p = osc_test::parse(*d);
        if (p.address == address) ++n;
        if (p.address == "/fail" && p.tags == ",ssi" && p.s(1).find("lost") != std::string::npos)
            told += uint32_t(p.i(2));
    }
    return n;
}

// What a client registered for notifications heard of a burst of synths.
struct Heard {
    int32_t goes = 0;
    uint64_t commandsLost = 0;       // "/fail" "" "commands lost" N
    uint64_t notificationsLost = 0;  // "/fail" "/notify" "notifications lost" N, "replies lost" N
    // Until every synth is accounted for, `quiet` passes with nothing, or
    // "/synced" `until` comes.
    void take(e2e::TransportClient& c, int32_t synths, std::chrono::milliseconds quiet, int32_t until = -1) {
        while (until >= 0 || uint64_t(goes) + 250 * commandsLost + notificationsLost < uint64_t(synths)) {
            const auto d = c.receive(quiet);
            if (!d) return;
            const Parsed p = osc_test::parse(*d);
            if (p.address == "/n_go") ++goes;
            // A loss is told on another lane than the "/synced": no order between them.
            if (p.address == "/synced" && p.i(0) == until) until = -1;
            if (p.address != "/fail" || p.tags != ",ssi") continue;
            if (p.s(1) == "commands lost")
                commandsLost += uint32_t(p.i(2));
            else if (p.s(1).find("lost") != std::string::npos)
                notificationsLost += uint32_t(p.i(2));
        }
    }
};

std::string manyClientsOnly(const e2e::CommandTransport& t) {
    return t.manyClients ? std::string() : std::string("the plane has one peer");
}

const std::vector<FaultRow>& faultRows() {
    static const std::vector<FaultRow> rows = {
        {"a bundle of 8,000 /status answers 8,000 times", [](const e2e::CommandTransport&) { return std::string(); },
         [](Served& s, const std::function<e2e::TransportClient()>& client) {
             e2e::TransportClient c = client();
             // By number, so that the bundle fits a UDP datagram too.
             std::vector<std::string> e(8000, Msg(2).untagged().bytes());
             ASSERT_TRUE(sendAll(c, osc_test::bundle(e), s.retries));
             uint64_t told = 0;
             EXPECT_EQ(countAnswers(c, "/status.reply", 8000, told), 8000) << s.server->err();
             EXPECT_EQ(told, 0u);
         }},
        {"/c_getn of 100,000 buses gives every value", [](const e2e::CommandTransport&) { return std::string(); },
         [](Served& s, const std::function<e2e::TransportClient()>& client) {
             e2e::TransportClient c = client();
             ASSERT_TRUE(sendAll(c, Msg("/c_getn").i(0).i(100000).bytes(), s.retries));
             ASSERT_TRUE(sendAll(c, Msg("/sync").i(5).bytes(), s.retries));
             Transcript t;
             ASSERT_TRUE(collect(c, 5, &t)) << s.server->err();
             EXPECT_EQ(t.lines, std::vector<std::string>{"/c_setn 0+100000"});
             // Past what replies may wait in: refused whole, with the bound.
             Msg tooMany("/c_getn");
             for (int k = 0; k < 8; ++k) tooMany.i(0).i(131072);
             ASSERT_TRUE(sendAll(c, tooMany.bytes(), s.retries));
             const auto fail = c.receiveAddress("/fail", 5000ms);
             ASSERT_TRUE(fail);
             EXPECT_NE(osc_test::parse(*fail).s(1).find("4194304"), std::string::npos);
         }},
        {"10,000 /s_new in 40 bundles: every /n_go, or the loss told",
         [](const e2e::CommandTransport&) { return std::string(); },
         [](Served& s, const std::function<e2e::TransportClient()>& client) {
             e2e::TransportClient c = client();
             ASSERT_TRUE(sendAll(c, Msg("/notify").i(1).bytes(), s.retries));
             ASSERT_TRUE(c.receiveAddress("/done", 5000ms));
             // A synth that costs its block nothing: the burst is the point.
             qxgf::Def quiet("parity-quiet");
             quiet.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
             quiet.control(0.f, "x");
             ASSERT_TRUE(sendAll(c, Msg("/d_recv").b(qxgf::file({quiet})).bytes(), s.retries));
             ASSERT_TRUE(c.receiveAddress("/done", 5000ms));
             for (int b = 0; b < 40; ++b) {
                 std::vector<std::string> e;
                 for (int n = 0; n < 250; ++n)
                     e.push_back(Msg("/s_new").s("parity-quiet").i(20000 + b * 250 + n).i(0).i(0).bytes());
                 ASSERT_TRUE(sendAll(c, osc_test::bundle(e), s.retries));
             }
             // A datagram sender's bundle its share had no room for is lost
             // whole and told as one command; the losses after the first are
             // told a second later, when it sends again.
             Heard h;
             h.take(c, 10000, 2000ms);
             std::this_thread::sleep_for(1100ms);
             ASSERT_TRUE(sendAll(c, Msg("/sync").i(6).bytes(), s.retries));
             h.take(c, 10000, 2000ms, 6);
             EXPECT_EQ(uint64_t(h.goes) + 250 * h.commandsLost + h.notificationsLost, 10000u) << s.server->err();
             std::printf("[ measure  ] %s: %d of 10000 /n_go, %llu bundles of 250 told lost, %llu notifications told lost\n",
                         s.transport->name, h.goes, static_cast<unsigned long long>(h.commandsLost),
                         static_cast<unsigned long long>(h.notificationsLost));
             const int32_t made = h.goes + int32_t(h.notificationsLost);
             ASSERT_TRUE(sendAll(c, Msg("/g_freeAll").i(0).bytes(), s.retries));
             uint64_t told = 0;
             EXPECT_EQ(uint64_t(countAnswers(c, "/n_end", made, told)) + told, uint64_t(made));
             ASSERT_TRUE(sendAll(c, Msg("/notify").i(0).bytes(), s.retries));
             ASSERT_TRUE(c.receiveAddress("/done", 5000ms));
         }},
        {"a packet larger than the transport takes is refused and told, never run in part",
         [](const e2e::CommandTransport& t) {
             const std::string n = t.name;
             if (n == "UDP") return std::string("the sender's system refuses a UDP datagram over 65,507 bytes");
             if (n == "SharedMemory") return std::string("the plane's ring holds no command that large");
             return std::string();
         },
         [](Served& s, const std::function<e2e::TransportClient()>& client) {
             // 13,000 "/c_set" of bus 7, 520 kB: not one may run.
             std::vector<std::string> e(13000, Msg("/c_set").i(7).f(1.f).bytes());
             const std::string big = osc_test::bundle(e);
             {
                 e2e::TransportClient c = client();
                 // A stream may be closed before the client has written it all.
                 (void)c.send(big);
                 const auto fail = c.receiveAddress("/fail", 5000ms);
                 ASSERT_TRUE(fail) << s.server->err();
                 const Parsed p = osc_test::parse(*fail);
                 EXPECT_EQ(uint32_t(p.i(2)), uint32_t(big.size()));
                 EXPECT_NE(p.s(1).find("262144"), std::string::npos) << p.s(1);
             }
             e2e::TransportClient c = client();
             ASSERT_TRUE(c.send(Msg("/c_get").i(7).bytes()));
             const auto v = c.receiveAddress("/c_set", 5000ms);
             ASSERT_TRUE(v) << s.server->err();
             EXPECT_EQ(osc_test::parse(*v).f(1), 0.f) << "part of it ran";
         }},
        {"30 clients answered every /sync beside 10 that never read", manyClientsOnly,
         [](Served& s, const std::function<e2e::TransportClient()>& client) {
             std::vector<e2e::TransportClient> stuck;
             for (int k = 0; k < 10; ++k) {
                 stuck.push_back(client());
                 ASSERT_TRUE(stuck.back().send(Msg("/sync").i(1).bytes()));
                 ASSERT_TRUE(stuck.back().receiveAddress("/synced", 5000ms));
             }
             std::atomic<bool> done{false};
             std::thread asking([&] {
                 while (!done.load()) {
                     for (auto& c : stuck) (void)c.send(Msg("/c_getn").i(0).i(16000).bytes());
                     std::this_thread::sleep_for(50ms);
                 }
             });
             std::atomic<int> answered{0};
             std::mutex lock;
             std::vector<double> ms;
             std::vector<std::string> why;
             std::vector<std::thread> readers;
             for (int k = 0; k < 30; ++k) {
                 readers.emplace_back([&, k] {
                     e2e::TransportClient c = client();
                     for (int n = 0; n < 300; ++n) {
                         const auto sent = std::chrono::steady_clock::now();
                         if (!c.send(Msg("/sync").i(k * 1000 + n).bytes())) return;
                         const auto d = c.receiveAddress("/synced", 5000ms);
                         if (!d || osc_test::parse(*d).i(0) != k * 1000 + n) {
                             std::lock_guard<std::mutex> l(lock);
                             why.push_back("reader " + std::to_string(k) + " at " + std::to_string(n) + ": " +
                                           (d ? "/synced " + std::to_string(osc_test::parse(*d).i(0)) : "nothing in 5 s"));
                             return;
                         }
                         answered.fetch_add(1);
                         std::lock_guard<std::mutex> l(lock);
                         ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
                     }
                 });
             }
             for (std::thread& r : readers) r.join();
             done.store(true);
             asking.join();
             std::string whys;
             for (size_t k = 0; k < why.size() && k < 5; ++k) whys += why[k] + "\n";
             EXPECT_EQ(answered.load(), 9000) << whys << s.server->err();
             std::sort(ms.begin(), ms.end());
             std::printf("[ measure  ] %s: %d of 9000 /sync answered beside 10 clients that never read, "
                         "median %.1f ms, p99 %.1f ms\n",
                         s.transport->name, answered.load(), ms.empty() ? 0.0 : ms[ms.size() / 2],
                         ms.empty() ? 0.0 : ms[ms.size() * 99 / 100]);
         }},
    };
    return rows;
}

}  // namespace

TEST(TransportParity, EveryFaultRowHoldsOnEveryTransport) {
    for (const e2e::CommandTransport& t : e2e::commandTransports()) {
        SCOPED_TRACE(t.name);
        Served s{&t, std::make_unique<e2e::TempDir>("faults"), std::make_unique<e2e::ServerProcess>(),
                 std::string(t.name) == "SharedMemory"};
        ASSERT_TRUE(t.start(*s.server, *s.dir, serverOptions(t))) << s.server->err();
        const auto client = [&] { return t.client(*s.server, *s.dir); };
        for (const FaultRow& row : faultRows()) {
            SCOPED_TRACE(row.what);
            const std::string skip = row.skip(t);
            if (!skip.empty()) continue;
            const auto began = std::chrono::steady_clock::now();
            row.run(s, client);
            std::printf("[ measure  ] %s, %s: %.1f s\n", t.name, row.what,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        }
        EXPECT_EQ(s.server->stop(), 0) << s.server->err();
    }
}

}  // namespace transport_parity_test
