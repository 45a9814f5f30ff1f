// The definition table holds what -d says, and a definition it has no room
// for is refused with a reason that names -d, never answered "/done" and
// dropped: over every way a definition comes (bytes, a file, a folder, in
// a bundle, in a completion message), and a name it holds already is
// replaced in its place however full it is.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerPeer.h"
#include "TempDir.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;

namespace definition_table_test {

namespace {

qxgf::Def tone(const std::string& name) {
    qxgf::Def def(name);
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    def.control(440.f, "freq");
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    return def;
}

std::string blob(const std::string& name) { return qxgf::file({tone(name)}); }

// "/done" and "/fail" answers to `n` packets sent `window` at a time, each
// "/fail" kept.
struct Tally {
    int done = 0;
    std::vector<Parsed> failed;
};

Tally sendAll(e2e::ServerPeer& peer, const std::vector<std::string>& packets) {
    Tally t;
    constexpr size_t kWindow = 32;
    for (size_t at = 0; at < packets.size(); at += kWindow) {
        const size_t end = std::min(packets.size(), at + kWindow);
        for (size_t k = at; k < end; ++k) peer.client.send(peer.server.port(), packets[k]);
        for (size_t k = at; k < end; ++k) {
            const auto r = peer.client.receive(5000ms);
            if (!r) {
                ADD_FAILURE() << "no answer to definition " << k;
                return t;
            }
            const Parsed p = osc_test::parse(*r);
            if (p.address == "/done")
                ++t.done;
            else if (p.address == "/fail")
                t.failed.push_back(p);
            else
                ADD_FAILURE() << "answered " << p.address;
        }
    }
    return t;
}

int definitionsHeld(e2e::ServerPeer& peer) { return peer.ask(Msg("/status"), "/status.reply").i(4); }

}  // namespace

TEST(DefinitionTable, SixHundredNewDefinitionsFillTheDefaultTableAndTheRestAreRefused) {
    struct Row {
        std::vector<std::string> options;
        int kept;
    };
    for (const Row& row : {Row{{}, 512}, Row{{"-d", "1024"}, 600}}) {
        SCOPED_TRACE(row.options.empty() ? "the default -d" : "-d 1024");
        e2e::ServerPeer peer;
        ASSERT_TRUE(peer.server.start(row.options)) << peer.server.err();
        std::vector<std::string> packets;
        for (int k = 0; k < 600; ++k) packets.push_back(Msg("/d_recv").b(blob("t" + std::to_string(k))).bytes());
        const Tally t = sendAll(peer, packets);
        std::printf("[ figure ] %s: %d /done, %zu /fail\n", row.options.empty() ? "-d 512" : "-d 1024", t.done,
                    t.failed.size());
        EXPECT_EQ(t.done, row.kept);
        EXPECT_EQ(int(t.failed.size()), 600 - row.kept);
        EXPECT_EQ(definitionsHeld(peer), row.kept);
        if (!t.failed.empty()) {
            EXPECT_EQ(t.failed[0].s(0), "/d_recv");
            EXPECT_EQ(t.failed[0].s(1), "the definition table is full: \"t512\" was not kept (it holds 512 "
                                        "definitions and their variants; -d sets how many)");
            // What was refused is not there; what was kept is.
            EXPECT_EQ(peer.ask(Msg("/s_new").s("t599").i(1000).i(0).i(0), "/fail").s(1),
                      "SynthDef not found: \"t599\"");
        }
        peer.send(Msg("/s_new").s("t511").i(1001).i(0).i(0));
        EXPECT_TRUE(peer.ask(Msg("/sync").i(7), "/synced").ok) << "no /fail before the /synced";
        EXPECT_EQ(peer.server.stop(), 0);
    }
}

TEST(DefinitionTable, AFullTableRefusesEveryWayADefinitionComesAndStillReplacesANameItHolds) {
    e2e::TempDir dir("deftable");
    ASSERT_TRUE(qxgf::writeFile(dir / "one.qxsyndef", qxgf::file({tone("from-file")})));
    std::filesystem::create_directory(dir / "folder");
    ASSERT_TRUE(qxgf::writeFile(dir / "folder/two.qxsyndef", qxgf::file({tone("dir-a"), tone("dir-b")})));

    e2e::ServerPeer peer;
    ASSERT_TRUE(peer.server.start({"-d", "2"})) << peer.server.err();
    ASSERT_TRUE(peer.ask(Msg("/d_recv").b(qxgf::file({tone("held-a"), tone("held-b")})), "/done").ok);
    ASSERT_EQ(definitionsHeld(peer), 2);

    const std::string full = "the definition table is full: ";
    const std::string tail = " (it holds 2 definitions and their variants; -d sets how many)";
    struct Case {
        const char* what;
        std::string packet;
        std::vector<std::string> answers;  // address and last text of each answer, in order
    };
    const Case cases[] = {
        {"bytes", Msg("/d_recv").b(blob("new-a")).bytes(), {"/fail " + full + "\"new-a\" was not kept" + tail}},
        {"in a bundle", osc_test::bundle({Msg("/d_recv").b(blob("new-b")).bytes()}),
         {"/fail " + full + "\"new-b\" was not kept" + tail}},
        // The outer one replaces a name the table holds, which takes no
        // room; the one in its completion message is refused.
        {"in a completion message",
         Msg("/d_recv").b(blob("held-a")).b(Msg("/d_recv").b(blob("new-c")).bytes()).bytes(),
         {"/fail " + full + "\"new-c\" was not kept" + tail, "/done /d_recv"}},
        {"a file", Msg("/d_load").s(dir / "one.qxsyndef").bytes(),
         {"/fail " + full + "\"from-file\" was not kept" + tail}},
        // The walk's order decides which of the two is named first.
        {"a folder", Msg("/d_loadDir").s(dir / "folder").bytes(),
         {"/fail " + full + "2 of 2 definitions were not kept, the first \"dir-?\"" + tail}},
        // A file's definition that is refused does not run the completion
        // message, which would use it.
        {"with a completion message",
         Msg("/d_load").s(dir / "one.qxsyndef").b(Msg("/s_new").s("from-file").i(1000).i(0).i(0).bytes()).bytes(),
         {"/fail " + full + "\"from-file\" was not kept" + tail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.client.send(peer.server.port(), c.packet);
        peer.client.send(peer.server.port(), Msg("/sync").i(1).bytes());
        std::vector<std::string> got;
        while (auto r = peer.client.receive(5000ms)) {
            const Parsed p = osc_test::parse(*r);
            if (p.address == "/synced") break;
            got.push_back(p.address + " " + p.s(p.args.size() - 1));
        }
        if (got.size() == 1 && c.answers.size() == 1 && c.answers[0].find("\"dir-?\"") != std::string::npos) {
            const size_t at = c.answers[0].find('?');
            EXPECT_TRUE(got[0] == std::string(c.answers[0]).replace(at, 1, "a") ||
                        got[0] == std::string(c.answers[0]).replace(at, 1, "b"))
                << got[0];
        } else {
            EXPECT_EQ(got, c.answers);
        }
        EXPECT_EQ(definitionsHeld(peer), 2);
    }
    EXPECT_TRUE(peer.server.waitForErr(full + "\"new-a\" was not kept" + tail + "\n", 5s)) << "and the log says so";
    for (const char* gone : {"new-a", "new-b", "new-c", "from-file", "dir-a", "dir-b"})
        EXPECT_EQ(peer.ask(Msg("/s_new").s(gone).i(1000).i(0).i(0), "/fail").s(1),
                  std::string("SynthDef not found: \"") + gone + "\"")
            << gone;
    EXPECT_EQ(peer.server.stop(), 0);
}

}  // namespace definition_table_test
