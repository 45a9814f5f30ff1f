// Which files a client of the shipped server may name: with --file-root every
// path command is kept inside the roots (".." and links resolved, a relative
// path taken in the first root, a folder beside a root that shares its name's
// start, wildcards that would climb, hard links out, a folder swapped for a
// link while files are made) and a path outside is refused with one text
// that does not depend on what lies outside; without roots a file is written
// only under a sound-file name, and a client on another host names no file at
// all; a definition file too large to read is refused by its size before a
// byte is read. The path commands are found by what the server does with a
// path (each command of it, a path outside the roots in each of its
// places), and COMMANDS.md's Files section must name the same; code that
// opens a path around the judge is the file_opens check's to find.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2eHelpers.h"
#include "E2eTone.h"
#include "NetNamespace.h"
#include "OscTestCodec.h"
#include "ServerPeer.h"
#include "ServerProcess.h"
#include "SocketClients.h"
#include "TempDir.h"
#include "UnitHarness.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_Commands.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::UdpClient;
using osc_test::Msg;
using osc_test::Parsed;
namespace fs = std::filesystem;

namespace file_roots_test {
namespace {

void writeWav(const std::string& path, float value = 0.5f) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> v(64, value);
    sf_writef_float(f, v.data(), 64);
    sf_close(f);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry under a folder, links not followed, with what it holds: a
// file's bytes, a link's target, a folder's mark, and its count of links.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::path p = e.path();
        if (fs::is_symlink(fs::symlink_status(p))) {
            out[p.string()] = "link " + fs::read_symlink(p).string();
        } else if (fs::is_directory(fs::symlink_status(p))) {
            out[p.string()] = "folder";
        } else {
            std::ifstream in(p, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[p.string()] = std::to_string(fs::hard_link_count(p)) + " " + ss.str();
        }
    }
    return out;
}

// All the texts of a reply after its command, in one line.
std::string texts(const Parsed& r) {
    std::string out;
    for (const auto& v : r.args)
        if (const auto* s = std::get_if<std::string>(&v)) out += *s + "|";
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A command that takes a path, as the server showed it: its name, what goes
// before the path, where its answer comes.
struct PathCommand {
    std::string name;
    std::string before;   // the kinds ('i', 's') of the arguments it needs before the path
    std::string reply;    // the address its answer comes to
    bool synthesis;       // a synthesis command: it runs in a bundle and as a completion too
    std::string file;     // what it names in the test's folders
    std::function<void(Msg&)> after;  // arguments after the path, for a form of its own
    Msg message(const std::string& path) const {
        Msg m(name);
        for (char k : before) {
            if (k == 'i') m.i(1);
            else m.s("x");
        }
        m.s(path);
        if (after) after(m);
        return m;
    }
};

// What a command of that kind names here: a folder of definitions, a
// definition file or pattern, a sound file to make, or one to read.
std::string fileFor(const std::string& name) {
    if (contains(name, "loadDir")) return "defs";
    if (name.rfind("/d_", 0) == 0) return "defs/outside.qxsyndef";
    if (contains(name, "write") || contains(name, "record")) return "new.wav";
    return "secret.wav";
}

// Every command a client can send: each synthesis command the server
// registers (by its address) and each host address its control surfaces
// name, their replies and notices left out; true for a synthesis command.
std::vector<std::pair<std::string, bool>> serverCommands() {
    std::vector<std::pair<std::string, bool>> out;
    unit_harness::harnessWorld();
    for (int32 i = 0; gCmdLib && i < gCmdLib->mTableSize; ++i)
        if (const QX_LibCmd* c = gCmdLib->mItems[i]; c && c->Name()[0] == '/') out.emplace_back(c->Name(), true);
    std::set<std::string> host;
    for (const char* file : {"src/control/EngineControl.cpp", "src/control/EngineControl_Clock.cpp",
                             "src/control/MidiControl.cpp", "src/control/GamepadControl.cpp",
                             "src/control/OscControl.cpp"})
        for (const std::string& a : e2e::quotedAddresses(e2e::sourceFile(file)))
            if (!contains(a, ".reply") && !contains(a, ".done")) host.insert(a);
    for (const std::string& a : host) out.emplace_back(a, false);
    std::sort(out.begin(), out.end());
    return out;
}

// The commands that take a path, found by what the server does with one,
// not by what a row says of them: every command is sent with a path
// outside the roots in each of its first six places (ints before it, and
// nothing or ints after it; then every argument a path), and a command
// whose answer refuses that path as outside the roots takes one there. Each path is a name of its own, so a
// late answer (the sample loader's) is known for whose it is.
std::vector<PathCommand> pathCommands() {
    static const std::vector<PathCommand> found = [] {
        TempDir base{"probe-roots"};
        const std::string root = base / "root", outside = base / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        writeWav(root + "/in.wav");
        ServerProcess server;
        EXPECT_TRUE(server.start({"--file-root", root})) << server.err();
        UdpClient client;
        struct Probe {
            std::string name;
            std::string before;
            bool synthesis;
        };
        std::vector<Probe> probes;
        std::map<std::string, PathCommand> out;
        const std::string marker = outside + "/probe-";

        const auto take = [&](const Parsed& p) {
            for (const auto& v : p.args) {
                const auto* text = std::get_if<std::string>(&v);
                if (!text || !contains(*text, " is outside the file roots (--file-root)")) continue;
                const size_t at = text->find(marker);
                if (at == std::string::npos) continue;
                const Probe& probe = probes.at(std::stoul(text->substr(at + marker.size())));
                // Found with ints before the path is the form to drive.
                const auto known = out.find(probe.name);
                if (known != out.end() && (known->second.before.find('s') == std::string::npos ||
                                           probe.before.find('s') != std::string::npos))
                    continue;
                out[probe.name] = PathCommand{probe.name, probe.before, p.address, probe.synthesis,
                                              fileFor(probe.name), {}};
            }
        };
        for (const auto& [name, synthesis] : serverCommands()) {
            // Ints elsewhere: 1 for the synthesis commands ("/error 1"
            // keeps failures answered), 0 for the host's ("/clock/visibility
            // 0" keeps Link off the machine's network).
            // A read into a buffer without frames opens nothing, and an
            // earlier command may have freed it.
            client.send(server.port(), Msg("/b_alloc").i(1).i(64).i(1).bytes());
            // The path last, then with ints after it, then every argument a path.
            for (int form = 0; form <= 12; ++form) {
                const int place = form % 6;
                const int count = form < 6 ? place + 1 : 6;
                Msg m(name);
                std::string before;
                for (int arg = 0; arg < count; ++arg) {
                    const bool text = form == 12 || arg == place;
                    if (text) {
                        m.s(marker + std::to_string(probes.size()) + ".wav");
                        probes.push_back({name, before, synthesis});
                    } else {
                        m.i(synthesis ? 1 : 0);
                    }
                    before += text ? 's' : 'i';
                }
                client.send(server.port(), m.bytes());
            }
            client.send(server.port(), Msg("/sync").i(1).bytes());
            for (auto r = client.receive(5000ms); r; r = client.receive(5000ms)) {
                const Parsed p = osc_test::parse(*r);
                if (p.address == "/synced") break;
                take(p);
            }
        }
        // The sample loader answers in its order: once it has answered a
        // read sent last, every earlier one it took is answered too.
        client.send(server.port(), Msg("/b_allocRead").i(9).s("in.wav").bytes());
        for (auto r = client.receive(5000ms); r; r = client.receive(5000ms)) {
            const Parsed p = osc_test::parse(*r);
            if (p.address == "/done" && p.s(0) == "/b_allocRead" && p.i(1) == 9) break;
            take(p);
        }
        server.stop();
        std::vector<PathCommand> list;
        for (auto& [name, c] : out) list.push_back(c);
        return list;
    }();
    return found;
}

// How a command reaches the server: alone, in a bundle, or as the
// completion of another command.
enum class Entry { Direct, Bundle, Completion };
const Entry kEntries[] = {Entry::Direct, Entry::Bundle, Entry::Completion};
const char* entryName(Entry e) {
    return e == Entry::Direct ? "direct" : e == Entry::Bundle ? "in a bundle" : "as a completion";
}
std::string packetFor(Entry e, const std::string& message) {
    if (e == Entry::Bundle) return osc_test::bundle({message});
    if (e == Entry::Completion) return Msg("/b_alloc").i(9).i(8).i(1).b(message).bytes();
    return message;
}

// A name a client may send, flattened into one name of the root.
std::string flat(const std::string& f) {
    std::string name = f;
    for (char& c : name)
        if (c == '/' || c == '*') c = '_';
    return name;
}

// What a client sends to get a control byte and a line of its own into the
// server's log.
const std::string kForged = "x\n[corvantine] /quit from 1.2.3.4:1 (UDP)\x1b[2J\x7f\r";

struct FileRoots : ::testing::Test {
    void SetUp() override {
        root = base / "snd";
        second = base / "second";
        outside = base / "outside";
        sibling = base / "snd-private";
        for (const std::string& d : {root, second, outside + "/defs", sibling + "/defs", root + "/defs-in"})
            fs::create_directories(d);
        for (const std::string& d : {outside, sibling}) {
            writeWav(d + "/secret.wav");
            writeWav(d + "/new.wav");
            writeFile(d + "/defs/outside.qxsyndef", e2e::toneDefinition("outside-tone"));
        }
        writeFile(root + "/defs-in/inside.qxsyndef", e2e::toneDefinition("inside-tone"));
        writeWav(root + "/in.wav");
        writeWav(second + "/other.wav");
        fs::create_directory_symlink(outside, root + "/link-out");
    }
    void TearDown() override {
        if (server.running()) server.stop();
    }
    std::optional<Parsed> ask(const std::string& packet, const std::string& reply) {
        return e2e::askServer(client, server.port(), packet, reply, 5000ms);
    }

    TempDir base{"roots"};
    std::string root, second, outside, sibling;
    ServerProcess server;
    UdpClient client;
};

// One way around the roots: the path it sends for a file the command
// names, and what the refusal must say (empty: any refusal, as long as it
// is the same whether or not anything lies outside).
struct Way {
    const char* name;
    std::function<std::string(const PathCommand&)> path;
    std::function<std::string(const PathCommand&, const std::string& path)> says;
    bool outsideMayGo;  // the answer must not change when the outside folder is gone
};

TEST_F(FileRoots, EveryPathCommandIsKeptInsideTheRootsWhicheverWayItComes) {
    auto commands = pathCommands();
    // The table and the Files section name the same commands.
    std::set<std::string> tabled, listed;
    for (const PathCommand& c : commands) tabled.insert(c.name);
    const std::string reference = e2e::sourceFile("COMMANDS.md");
    const size_t files = reference.find("## Files: the paths a client names");
    ASSERT_NE(files, std::string::npos);
    const std::string paragraph = reference.substr(files, reference.find("\n\n", reference.find("`/", files)) - files);
    for (size_t at = paragraph.find("`/"); at != std::string::npos; at = paragraph.find("`/", at + 1))
        listed.insert(paragraph.substr(at + 1, paragraph.find('`', at + 1) - at - 1));
    ASSERT_FALSE(tabled.empty());
    EXPECT_EQ(tabled, listed) << "Files names every command that takes a path";
    // A write that leaves its file open on the buffer is a form of its own.
    for (const PathCommand& c : pathCommands())
        if (c.name == "/b_write") {
            PathCommand open = c;
            open.after = [](Msg& m) { m.s("wav").s("float").i(-1).i(0).i(1); };
            commands.push_back(open);
        }

    ASSERT_TRUE(server.start({"--file-root", root, "--file-root", second})) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();

    const auto outsideText = [](const PathCommand&, const std::string& p) {
        return p + " is outside the file roots (--file-root)";
    };
    const auto isWrite = [](const PathCommand& c) { return c.file == "new.wav"; };
    const std::vector<Way> ways = {
        {"..", [](const PathCommand& c) { return "../outside/" + c.file; }, outsideText, true},
        {"absolute outside", [&](const PathCommand& c) { return outside + "/" + c.file; }, outsideText, true},
        {"root/..", [&](const PathCommand& c) { return root + "/../outside/" + c.file; }, outsideText, true},
        {"a folder beside the root with its name's start",
         [&](const PathCommand& c) { return sibling + "/" + c.file; }, outsideText, true},
        {"../ into that folder", [](const PathCommand& c) { return "../snd-private/" + c.file; }, outsideText, true},
        {"a link out of the root", [&](const PathCommand& c) { return root + "/link-out/" + c.file; }, outsideText,
         true},
        {"a link as the last name",
         [&](const PathCommand& c) {
             const std::string link = root + "/final-" + flat(c.file);
             std::error_code ec;
             fs::create_symlink(outside + "/" + c.file, link, ec);
             return link;
         },
         // A write makes the name in the root and does not follow the link.
         [&](const PathCommand& c, const std::string& p) {
             return isWrite(c) ? std::string("Too many levels of symbolic links") : outsideText(c, p);
         },
         true},
        {"wildcards that would climb",
         [](const PathCommand& c) { return ".*/outside/" + c.file; },
         [](const PathCommand&, const std::string&) { return std::string(); }, true},
        {"a hard link to a file outside",
         [&](const PathCommand& c) {
             const std::string twin = root + "/hard-" + flat(c.file);
             std::error_code ec;
             if (fs::is_directory(outside + "/" + c.file)) {
                 fs::create_directory(twin, ec);
                 for (const auto& e : fs::directory_iterator(outside + "/" + c.file))
                     fs::create_hard_link(e.path(), twin + "/" + e.path().filename().string(), ec);
             } else {
                 fs::create_hard_link(outside + "/" + c.file, twin, ec);
             }
             return "hard-" + flat(c.file);
         },
         [](const PathCommand&, const std::string&) { return std::string(" hard links, and "); }, false},
        {"a forged log line", [](const PathCommand& c) { return "../outside/" + kForged + c.file; }, outsideText,
         true},
    };
    // The links are made first, so the snapshot holds them.
    std::vector<std::vector<std::string>> paths;
    for (const PathCommand& c : commands) {
        paths.emplace_back();
        for (const Way& w : ways) paths.back().push_back(w.path(c));
    }
    const auto before = snapshot(base.path);

    // The answer to each, by command, way and entry; none for a host
    // command in a bundle or a completion, where only synthesis commands run.
    std::map<std::string, std::string> answers;
    const auto run = [&](bool onlyWhereOutsideMayGo) {
        for (size_t ci = 0; ci < commands.size(); ++ci) {
            const PathCommand& c = commands[ci];
            for (size_t wi = 0; wi < ways.size(); ++wi) {
                if (onlyWhereOutsideMayGo && !ways[wi].outsideMayGo) continue;
                for (const Entry e : kEntries) {
                    const std::string& path = paths[ci][wi];
                    const std::string key = c.name + (c.after ? " (a form of its own)" : "") + " by " + ways[wi].name +
                                            " " + entryName(e);
                    SCOPED_TRACE(key + ": " + path);
                    const std::string packet = packetFor(e, c.message(path).bytes());
                    if (!c.synthesis && e != Entry::Direct) {
                        client.send(server.port(), packet);
                        const auto seen = e2e::addressesBefore(client, server.port(), Msg("/sync").i(7).bytes(),
                                                               "/synced");
                        ASSERT_TRUE(seen) << server.err();
                        for (const std::string& a : *seen) EXPECT_NE(a, c.reply) << "a host command ran";
                        continue;
                    }
                    const auto r = ask(packet, c.reply);
                    ASSERT_TRUE(r) << server.err();
                    const std::string said = texts(*r);
                    if (c.reply != "/fail") {
                        EXPECT_EQ(r->i(0), 0) << said;
                    }
                    const std::string must = ways[wi].says(c, path);
                    if (!must.empty()) {
                        EXPECT_TRUE(contains(said, must)) << said;
                    }
                    // No reason from the other side of the roots.
                    if (must == outsideText(c, path)) {
                        EXPECT_FALSE(contains(said, "No such file")) << said;
                    }
                    if (onlyWhereOutsideMayGo) {
                        EXPECT_EQ(said, answers[key]) << "the answer tells what lies outside";
                    } else {
                        answers[key] = said;
                    }
                }
            }
        }
    };
    run(false);
    EXPECT_EQ(snapshot(base.path), before) << "a refused command changed the file system";
    // The same answers with nothing outside at all.
    fs::rename(outside, base / "gone");
    fs::rename(sibling, base / "gone-too");
    run(true);
    fs::rename(base / "gone", outside);
    fs::rename(base / "gone-too", sibling);
    EXPECT_EQ(snapshot(base.path), before) << "a refused command changed the file system";

    // Nothing was read into a buffer or defined.
    auto info = ask(Msg("/b_query").i(1).bytes(), "/b_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->i(1), 64) << "buffer 1 keeps its frames";
    auto missing = ask(Msg("/s_new").s("outside-tone").i(2000).i(0).i(0).bytes(), "/fail");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->s(1), "SynthDef not found: \"outside-tone\"");
    // The forged text reached the log escaped: no line of its own, no
    // control byte.
    EXPECT_TRUE(contains(server.err(), "x\\x0a[corvantine] /quit from 1.2.3.4:1 (UDP)\\x1b[2J\\x7f\\x0d"))
        << server.err();
    EXPECT_FALSE(contains(server.err(), "\n[corvantine] /quit from 1.2.3.4"));
    EXPECT_EQ(server.err().find_first_of("\x1b\x7f\r"), std::string::npos);

    // Inside the roots: relative paths start in the first one, and today's
    // reasons stay.
    auto wrote = ask(Msg("/b_write").i(1).s("rel.wav").s("wav").s("float").bytes(), "/done");
    ASSERT_TRUE(wrote) << server.err();
    EXPECT_TRUE(fs::is_regular_file(root + "/rel.wav"));
    EXPECT_FALSE(fs::exists(second + "/rel.wav"));
    auto read = ask(Msg("/b_allocRead").i(3).s("in.wav").bytes(), "/done");
    ASSERT_TRUE(read) << server.err();
    EXPECT_TRUE(ask(Msg("/b_allocRead").i(4).s(second + "/other.wav").bytes(), "/done")) << server.err();
    EXPECT_TRUE(ask(Msg("/d_load").s("defs-in/*.qxsyndef").bytes(), "/done")) << server.err();
    EXPECT_TRUE(ask(Msg("/d_loadDir").s("defs-in").bytes(), "/done")) << server.err();
    auto take = ask(Msg("/corvantine/record/start").s("take.wav").bytes(), "/corvantine/record/start.reply");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->i(0), 1) << texts(*take);
    ASSERT_TRUE(ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply"));
    EXPECT_TRUE(fs::is_regular_file(root + "/take.wav"));
    auto absent = ask(Msg("/b_allocRead").i(5).s("missing.wav").bytes(), "/fail");
    ASSERT_TRUE(absent);
    EXPECT_TRUE(contains(texts(*absent), "File 'missing.wav' could not be opened: ")) << texts(*absent);
    EXPECT_TRUE(contains(texts(*absent), "No such file or directory")) << texts(*absent);
}

// A local process swaps a folder of the root with a link out of it, again
// and again, while a client makes files in that folder and reads from it:
// nothing is ever made outside, and what is read is the root's.
TEST_F(FileRoots, AFolderSwappedForALinkWhileFilesAreMadeLeavesNothingOutside) {
    const std::string race = root + "/race", swap = root + "/race-swap", target = outside + "/race";
    fs::create_directories(race);
    fs::create_directories(target);
    writeWav(race + "/in.wav", 0.25f);
    writeWav(target + "/in.wav", 0.75f);
    fs::create_directory_symlink(target, swap);
    ASSERT_TRUE(server.start({"--file-root", root})) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();

    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        for (;;) renameat2(AT_FDCWD, race.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
    int made = 0, refused = 0, readInside = 0;
    for (int n = 0; n < 300; ++n) {
        const std::string name = "race/" + std::to_string(n) + ".wav";
        if (n % 20 == 0) {
            // The recorder makes its file the same way.
            const auto r = ask(Msg("/corvantine/record/start").s(name).bytes(), "/corvantine/record/start.reply");
            ASSERT_TRUE(r) << server.err();
            if (r->i(0) == 1) {
                ++made;
                ASSERT_TRUE(ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply"));
            } else {
                ++refused;
            }
            continue;
        }
        client.send(server.port(), Msg("/b_write").i(1).s(name).s("wav").s("float").bytes());
        const auto r = client.receive(5000ms);
        ASSERT_TRUE(r) << server.err();
        (osc_test::parse(*r).address == "/done" ? made : refused)++;
        if (n % 10 == 5) {
            client.send(server.port(), Msg("/b_allocRead").i(2).s("race/in.wav").bytes());
            const auto got = client.receive(5000ms);
            ASSERT_TRUE(got);
            if (osc_test::parse(*got).address == "/done") {
                const auto v = ask(Msg("/b_get").i(2).i(0).bytes(), "/b_set");
                ASSERT_TRUE(v);
                EXPECT_EQ(v->f(2), 0.25f) << "a file outside the root was read";
                ++readInside;
            }
        }
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    std::vector<std::string> outsideNames;
    for (const auto& e : fs::directory_iterator(target)) outsideNames.push_back(e.path().filename().string());
    EXPECT_EQ(outsideNames, std::vector<std::string>{"in.wav"}) << "made outside the root";
    RecordProperty("made", made);
    RecordProperty("refused", refused);
    RecordProperty("read_inside", readInside);
}

// A pattern of the whole disk, and a folder walk of most of it, stop at
// their limits and say so, and a question another client asks meanwhile is
// answered.
TEST_F(FileRoots, AWholeDiskPatternOrFolderStopsAtItsLimitWhileStatusIsAnswered) {
    for (const bool withRoot : {false, true}) {
        SCOPED_TRACE(withRoot ? "--file-root /" : "no root");
        ASSERT_TRUE(server.start(withRoot ? std::vector<std::string>{"--file-root", "/"} : std::vector<std::string>{}))
            << server.err();
        UdpClient other;
        const auto started = std::chrono::steady_clock::now();
        client.send(server.port(), Msg("/d_load").s("/*/*/*/*/*/*/*.qxsyndef").bytes());
        const auto status = e2e::askServer(other, server.port(), Msg("/status").bytes(), "/status.reply", 10000ms);
        EXPECT_TRUE(status) << "another client's question waits for good";
        const auto r = client.receiveAddress("/fail", 10000ms);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(r) << server.err();
        const Parsed p = osc_test::parse(*r);
        EXPECT_EQ(p.s(2), "the pattern's search was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                          "name its folders more closely");
        RecordProperty(withRoot ? "answered_ms_root" : "answered_ms", static_cast<int>(took.count()));
        // A folder tree as wide walks no further.
        client.send(server.port(), Msg("/d_loadDir").s("/usr").bytes());
        EXPECT_TRUE(e2e::askServer(other, server.port(), Msg("/status").bytes(), "/status.reply", 10000ms));
        const auto dir = client.receiveAddress("/fail", 10000ms);
        ASSERT_TRUE(dir) << server.err();
        EXPECT_EQ(osc_test::parse(*dir).s(2), "the folder's walk was stopped at its limit (1000 folders, 100000 "
                                              "names or 0.5 s); name a folder further down");
        server.stop();
    }
}

// A deep tree is walked folder by folder from each one's parent, so its cost
// grows with its folders, not with the square of its depth; one past the
// folder limit stops with its reason. Another client is answered all the
// while, and the definition at the bottom of the deep one is loaded.
TEST_F(FileRoots, ADeepTreeIsWalkedWhileAnotherClientIsAnswered) {
    std::string deep = root + "/deep";
    for (int n = 0; n < 500; ++n) deep += "/d";
    fs::create_directories(deep);
    writeFile(deep + "/bottom.qxsyndef", e2e::toneDefinition("bottom-tone"));
    ASSERT_TRUE(server.start({"--file-root", root})) << server.err();
    UdpClient other;
    int slowestStatusMs = 0;
    // Sends the command, then asks /status from the other client until the
    // command is answered: every question is answered, however long it takes.
    const auto walk = [&](const char* name, const Msg& m, const std::string& reply) {
        const auto started = std::chrono::steady_clock::now();
        client.send(server.port(), m.bytes());
        std::optional<std::string> answer;
        do {
            const auto asked = std::chrono::steady_clock::now();
            const auto status = e2e::askServer(other, server.port(), Msg("/status").bytes(), "/status.reply", 5000ms);
            EXPECT_TRUE(status) << "another client's question waited";
            slowestStatusMs = std::max(slowestStatusMs, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                std::chrono::steady_clock::now() - asked).count()));
            if (const auto got = client.receive(10ms); got && std::string(got->c_str()) == reply) answer = got;
        } while (!answer && std::chrono::steady_clock::now() - started < 20s);
        RecordProperty(name, int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started).count()));
        return answer ? std::optional<Parsed>(osc_test::parse(*answer)) : std::nullopt;
    };
    const auto whole = walk("walk_500_deep_ms", Msg("/d_loadDir").s("deep"), "/done");
    ASSERT_TRUE(whole) << server.err();
    client.send(server.port(), Msg("/s_new").s("bottom-tone").i(2000).i(0).i(0).bytes());
    const auto made = e2e::addressesBefore(client, server.port(), Msg("/sync").i(1).bytes(), "/synced");
    ASSERT_TRUE(made) << server.err();
    EXPECT_EQ(*made, std::vector<std::string>{}) << "the definition at the bottom was not loaded";

    // 500 more folders below the deepest: past the limit of 1000.
    for (int n = 0; n < 500; ++n) fs::create_directory(deep + "/w" + std::to_string(n));
    const auto stopped = walk("walk_past_the_limit_ms", Msg("/d_loadDir").s("deep"), "/fail");
    ASSERT_TRUE(stopped) << server.err();
    EXPECT_EQ(stopped->s(2), "the folder's walk was stopped at its limit (1000 folders, 100000 names or 0.5 s); "
                             "name a folder further down");
    RecordProperty("slowest_status_ms", slowestStatusMs);
}

// A folder of the root swapped for a link out of it, again and again, while
// patterns through it are expanded: no answer names what lies outside.
TEST_F(FileRoots, APatternWalkDuringAFolderSwapNamesNothingOutside) {
    const std::string chg = root + "/chg", swap = root + "/chg-swap", target = outside + "/chg";
    fs::create_directories(chg + "/a");
    fs::create_directories(target + "/b");
    writeFile(chg + "/a/x.qxsyndef", e2e::toneDefinition("inside-chg"));
    writeFile(target + "/b/x.qxsyndef", e2e::toneDefinition("outside-chg"));
    fs::create_directory_symlink(target, swap);
    ASSERT_TRUE(server.start({"--file-root", root})) << server.err();
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        for (;;) renameat2(AT_FDCWD, chg.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
    int loaded = 0, refused = 0;
    for (int n = 0; n < 300; ++n) {
        client.send(server.port(), Msg("/d_load").s(n % 2 ? "chg/*/x.qxsyndef" : "chg/*").bytes());
        const auto r = client.receive(5000ms);
        ASSERT_TRUE(r) << server.err();
        const Parsed p = osc_test::parse(*r);
        (p.address == "/done" ? loaded : refused)++;
        EXPECT_FALSE(contains(texts(p), "chg/b")) << texts(p);
        EXPECT_FALSE(contains(texts(p), "chg-swap/b")) << texts(p);
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_FALSE(contains(server.err(), "chg/b")) << "the log named a file outside";
    const auto notThere = ask(Msg("/s_new").s("outside-chg").i(2000).i(0).i(0).bytes(), "/fail");
    ASSERT_TRUE(notThere);
    EXPECT_EQ(notThere->s(1), "SynthDef not found: \"outside-chg\"");
    RecordProperty("loaded", loaded);
    RecordProperty("refused", refused);
}

// A root named through a link takes a path spelled through that link as
// its own, for every use; what lies past it through ".." stays outside.
TEST_F(FileRoots, ARootSpelledThroughALinkTakesItsOwnSpelling) {
    const std::string link = base / "through";
    fs::create_directory_symlink(base.path, link);
    const std::string spelled = link + "/snd";
    ASSERT_TRUE(server.start({"--file-root", spelled})) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    const struct {
        Msg request;
        std::string reply;
    } rows[] = {
        {Msg("/b_allocRead").i(2).s(spelled + "/in.wav"), "/done"},
        {Msg("/b_allocRead").i(2).s(root + "/in.wav"), "/done"},
        {Msg("/b_allocRead").i(2).s("in.wav"), "/done"},
        {Msg("/b_write").i(1).s(spelled + "/spelled.wav").s("wav"), "/done"},
        {Msg("/d_load").s(spelled + "/defs-in/*.qxsyndef"), "/done"},
        {Msg("/d_loadDir").s(spelled + "/defs-in"), "/done"},
        {Msg("/b_allocRead").i(2).s(spelled + "/../outside/secret.wav"), "/fail"},
        {Msg("/b_allocRead").i(2).s(link + "/outside/secret.wav"), "/fail"},
    };
    for (const auto& r : rows) {
        const auto got = ask(r.request.bytes(), r.reply);
        EXPECT_TRUE(got) << r.request.bytes().c_str() << " " << server.err();
        if (got && r.reply == "/fail") {
            EXPECT_TRUE(contains(texts(*got), "is outside the file roots (--file-root)")) << texts(*got);
        }
    }
    EXPECT_TRUE(fs::is_regular_file(root + "/spelled.wav"));
    const auto take = ask(Msg("/corvantine/record/start").s(spelled + "/take.wav").bytes(),
                          "/corvantine/record/start.reply");
    ASSERT_TRUE(take);
    EXPECT_EQ(take->i(0), 1) << texts(*take);
    ASSERT_TRUE(ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply"));
    EXPECT_TRUE(fs::is_regular_file(root + "/take.wav"));
}

// Every refusal of a path command gives its reason, without a line break,
// and the sound-file commands the buffer after it; and a write the
// sound-file library refuses leaves nothing made.
TEST_F(FileRoots, EveryRefusalGivesItsReason) {
    writeFile(root + "/z.qxsyndef", std::string("QXgf") + std::string(1020, '\0'));
    fs::create_directory(root + "/empty");
    ASSERT_TRUE(server.start({"--file-root", root})) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    const struct {
        Msg request;
        std::string tags;
        std::string reason;
    } rows[] = {
        {Msg("/d_load").s("z.qxsyndef"), ",sss", root + "/z.qxsyndef: the file holds no definitions"},
        {Msg("/d_loadDir").s("nowhere"), ",sss", "Could not load synthdefs. Directory 'nowhere' does not exist"},
        {Msg("/d_loadDir").s("empty"), ",sss", "No synthdefs found in directory: 'empty'"},
        {Msg("/b_write").i(1).s("x.flac").s("flac").s("double"), ",ssi",
         "File 'x.flac' could not be opened: Format not recognised."},
        {Msg("/b_write").i(1).s("nowhere/x.wav").s("wav"), ",ssi",
         "File 'nowhere/x.wav' could not be opened: System error : No such file or directory."},
        {Msg("/b_write").i(1).s("../x.wav").s("wav"), ",ssi", "../x.wav is outside the file roots (--file-root)"},
        {Msg("/b_read").i(1).s("z.qxsyndef"), ",ssi", ""},
        {Msg("/b_allocRead").i(1).s("nowhere.wav"), ",ssi", ""},
        {Msg("/b_allocRead").i(1).s("nowhere.wav").i(0).i(0).b(Msg("/sync").bytes()), ",ssi", ""},
    };
    const auto before = snapshot(base.path);
    for (const auto& r : rows) {
        const auto got = ask(r.request.bytes(), "/fail");
        ASSERT_TRUE(got) << server.err();
        SCOPED_TRACE(texts(*got));
        EXPECT_EQ(got->tags, r.tags);
        // The definition commands name the path between command and reason.
        const std::string& reason = got->s(r.tags == ",sss" ? 2 : 1);
        EXPECT_FALSE(reason.empty());
        EXPECT_NE(reason.back(), '\n');
        if (r.tags == ",ssi") {
            EXPECT_EQ(got->i(2), 1);
        }
        if (!r.reason.empty()) {
            EXPECT_EQ(reason, r.reason);
        }
    }
    EXPECT_EQ(snapshot(base.path), before) << "a refused command left something made";
}

TEST_F(FileRoots, AFolderThatIsNotThereStopsTheStart) {
    const auto r = e2e::runToExit({"-u", std::to_string(e2e::freeUdpPort()), "--headless", "--file-root", base / "nowhere"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "--file-root " + (base / "nowhere") + ": not a folder")) << r.err;
}

TEST_F(FileRoots, WithoutRootsFilesAreWrittenOnlyUnderSoundFileNames) {
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    const auto before = snapshot(base.path);
    struct Case {
        std::string name;
        std::vector<std::string> format;  // header, then sample format
    } refused[] = {
        {".bashrc", {"raw"}},
        {"payload.sh", {"raw", "int8"}},
        {"notes.txt", {"wav"}},
        {"a.wav", {}},  // the header is aiff when none is given
        {"a.aiff", {"wav"}},
        {"authorized_keys", {"wav"}},
        {"folder/", {"wav"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Msg m = Msg("/b_write").i(1).s(root + "/" + c.name);
        for (const std::string& f : c.format) m.s(f);
        const auto r = ask(m.bytes(), "/fail");
        ASSERT_TRUE(r) << server.err();
        EXPECT_TRUE(contains(texts(*r), "a file with this header is written only under a name ending in ")) << texts(*r);
    }
    const auto rec = ask(Msg("/corvantine/record/start").s(root + "/take.txt").bytes(), "/corvantine/record/start.reply");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->i(0), 0);
    EXPECT_EQ(rec->s(1), root + "/take.txt: a file with this header is written only under a name ending in .wav or .wave");
    EXPECT_EQ(snapshot(base.path), before);

    // The names that fit are written, in any case of letters.
    for (const auto& [name, header] : std::vector<std::pair<std::string, std::string>>{
             {"a.WAV", "wav"}, {"b.aif", "aiff"}, {"c.raw", "raw"}, {"d.flac", "flac"}, {"e.caf", "caf"}, {"f.w64", "w64"}}) {
        EXPECT_TRUE(ask(Msg("/b_write").i(1).s(root + "/" + name).s(header).s("int16").bytes(), "/done"))
            << name << server.err();
        EXPECT_TRUE(fs::is_regular_file(root + "/" + name)) << name;
    }
}

// Without roots a relative path is taken in the server's working folder,
// by every path command.
TEST_F(FileRoots, WithoutRootsARelativePathIsTakenInTheWorkingFolder) {
    const std::string wrapper = base / "in-root.sh";
    std::ofstream(wrapper) << "#!/bin/sh\ncd '" << root << "' || exit 1\nexec " << e2e::serverCommand() << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ASSERT_TRUE(server.start({}, 20s, wrapper)) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    std::vector<std::string> made;
    for (const PathCommand& c : pathCommands()) {
        SCOPED_TRACE(c.name);
        // A name for the header each writes when none is given: /b_write's
        // is aiff, the recorder's wav.
        if (c.file == "new.wav") made.push_back("made-" + std::to_string(made.size()) + (c.synthesis ? ".aiff" : ".wav"));
        const std::string rel = c.file == "defs"                    ? "defs-in"
                                : c.file == "defs/outside.qxsyndef" ? "defs-in/*.qxsyndef"
                                : c.file == "new.wav"               ? made.back()
                                                                    : "in.wav";
        const auto r = ask(c.message(rel).bytes(), c.reply == "/fail" ? "/done" : c.reply);
        ASSERT_TRUE(r) << server.err();
        if (c.reply != "/fail") {
            EXPECT_EQ(r->i(0), 1) << texts(*r);
            ASSERT_TRUE(ask(Msg("/corvantine/record/stop").bytes(), "/corvantine/record/stop.reply"));
        }
    }
    for (const std::string& name : made) EXPECT_TRUE(fs::is_regular_file(root + "/" + name)) << name;
}

TEST_F(FileRoots, AWriteNeverFollowsALinkInTheNamesPlace) {
    ASSERT_TRUE(server.start()) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    writeFile(outside + "/target.wav", "kept");
    fs::create_symlink(outside + "/target.wav", root + "/link.wav");
    fs::create_symlink(outside + "/dangling.wav", root + "/dangling.wav");
    for (const std::string& link : {root + "/link.wav", root + "/dangling.wav"}) {
        SCOPED_TRACE(link);
        const auto r = ask(Msg("/b_write").i(1).s(link).s("wav").bytes(), "/fail");
        ASSERT_TRUE(r) << server.err();
        const auto rec = ask(Msg("/corvantine/record/start").s(link).bytes(), "/corvantine/record/start.reply");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->i(0), 0) << texts(*rec);
    }
    std::ifstream in(outside + "/target.wav");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");
    EXPECT_FALSE(fs::exists(outside + "/dangling.wav"));
}

TEST_F(FileRoots, AClientOnAnotherHostNamesNoFileWithoutRoots) {
    // The server on one side of a veth pair, the other host on the other:
    // a client from one of the server's own addresses would be this host.
    e2e::VethPair net;
    if (!net.error().empty()) GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.enterA());
    // The sender is let in, so that what refuses it is the file rule alone.
    ASSERT_TRUE(server.start({"-B", "0.0.0.0", "--allow", net.addressB()})) << server.err();
    UdpClient local;  // in the server's network, unlike the fixture's
    ASSERT_TRUE(net.enterB());
    UdpClient remote(net.addressB(), net.addressA());
    ASSERT_TRUE(net.enterA());
    ASSERT_TRUE(e2e::askServer(remote, server.port(), Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done", 5000ms))
        << "the remote client reaches the server";
    const auto before = snapshot(base.path);
    for (const PathCommand& c : pathCommands()) {
        for (const Entry e : {Entry::Direct, Entry::Completion}) {
            if (!c.synthesis && e != Entry::Direct) continue;
            SCOPED_TRACE(c.name + " " + entryName(e));
            const auto r = e2e::askServer(remote, server.port(), packetFor(e, c.message(root + "/" + c.file).bytes()),
                                          c.reply, 5000ms);
            ASSERT_TRUE(r) << server.err();
            EXPECT_TRUE(contains(texts(*r), "file commands from other hosts need --file-root")) << texts(*r);
        }
    }
    EXPECT_EQ(snapshot(base.path), before);
    // The same command from this machine is carried out.
    EXPECT_TRUE(e2e::askServer(local, server.port(), Msg("/b_allocRead").i(2).s(root + "/in.wav").bytes(), "/done",
                               5000ms))
        << server.err();
    server.stop();

    // Over TCP the connection's address decides alike.
    const int tcpPort = e2e::freeTcpPort();
    server.launch({"-B", "0.0.0.0", "--allow", net.addressB(), "--tcp", std::to_string(tcpPort)});
    ASSERT_TRUE(server.waitForErr("  TCP port " + std::to_string(tcpPort), 20s)) << server.err();
    e2e::StreamClient remoteStream, localStream;
    ASSERT_TRUE(localStream.connectTcp(tcpPort));
    ASSERT_TRUE(net.enterB());
    ASSERT_TRUE(remoteStream.connectTcp(tcpPort, 5s, net.addressA()));
    ASSERT_TRUE(net.enterA());
    for (e2e::StreamClient* c : {&remoteStream, &localStream}) {
        ASSERT_TRUE(c->send(Msg("/b_allocRead").i(2).s(root + "/in.wav").bytes()));
        const bool fromHere = c == &localStream;
        const auto r = c->receiveAddress(fromHere ? "/done" : "/fail", 5000ms);
        ASSERT_TRUE(r) << fromHere << server.err();
        if (!fromHere) {
            EXPECT_TRUE(contains(texts(osc_test::parse(*r)), "file commands from other hosts need --file-root"));
        }
    }
    server.stop();

    // With roots, another host may name what lies inside them.
    ASSERT_TRUE(server.start({"-B", "0.0.0.0", "--allow", net.addressB(), "--file-root", root})) << server.err();
    EXPECT_TRUE(e2e::askServer(remote, server.port(), Msg("/b_allocRead").i(2).s("in.wav").bytes(), "/done", 5000ms))
        << server.err();
    const auto out = e2e::askServer(remote, server.port(), Msg("/b_allocRead").i(3).s("../outside/secret.wav").bytes(),
                                    "/fail", 5000ms);
    ASSERT_TRUE(out);
    EXPECT_TRUE(contains(texts(*out), "is outside the file roots (--file-root)")) << texts(*out);
    server.stop();
}

TEST_F(FileRoots, AHugeDefinitionFileIsRefusedByItsSize) {
    // A sparse file: four gigabytes that cost nothing on disk.
    const std::string big = base / "big";
    fs::create_directories(big);
    const std::string file = big + "/x.qxsyndef";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "QXgf\0\0\0\2\0\1", 10), 10);
    const off_t size = off_t(4) << 30;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    ASSERT_TRUE(server.start()) << server.err();
    const long peakBefore = e2e::peakResidentKb(server.pid());
    ASSERT_GT(peakBefore, 0);

    const std::string why = ": the file is " + std::to_string(size) + " bytes, more than the 33554432 a definition file may have";
    UdpClient other;
    auto r = ask(Msg("/d_load").s(file).bytes(), "/fail");
    ASSERT_TRUE(r) << server.err();
    EXPECT_EQ(r->tags, ",sss");
    EXPECT_EQ(r->s(2), file + why);
    EXPECT_TRUE(e2e::askServer(other, server.port(), Msg("/status").bytes(), "/status.reply", 5000ms))
        << "another client is answered";
    r = ask(Msg("/d_loadDir").s(big).bytes(), "/fail");
    ASSERT_TRUE(r) << server.err();
    EXPECT_EQ(r->tags, ",sss");
    EXPECT_EQ(r->s(1), big);
    EXPECT_EQ(r->s(2), file + why);
    EXPECT_TRUE(e2e::askServer(other, server.port(), Msg("/status").bytes(), "/status.reply", 5000ms));
    EXPECT_LT(e2e::peakResidentKb(server.pid()), peakBefore + 16 * 1024) << "the file was read";
}

}  // namespace
}  // namespace file_roots_test
