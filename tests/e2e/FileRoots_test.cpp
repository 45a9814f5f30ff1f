// Which files a client of the shipped server may name: with --file-root every
// path command is kept inside the roots (".." and links resolved, a relative
// path taken in the first root) and a path outside is refused with one text;
// without roots a file is written only under a sound-file name, and a client
// on another host names no file at all; a definition file too large to read
// is refused by its size before a byte is read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::UdpClient;
using osc_test::Msg;
using osc_test::Parsed;
namespace fs = std::filesystem;

namespace file_roots_test {
namespace {

void writeWav(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    std::vector<float> v(64, 0.5f);
    sf_writef_float(f, v.data(), 64);
    sf_close(f);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry under a folder, links not followed, with what it holds: a
// file's bytes, a link's target, a folder's mark.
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
            out[p.string()] = ss.str();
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

// A command that names a file: its message for a path, and the address
// its answer comes to.
struct PathCommand {
    const char* name;
    std::string file;  // what it names, under the folder it is pointed at
    std::function<Msg(const std::string&)> message;
    const char* reply;
};

std::vector<PathCommand> pathCommands(const std::string& completion) {
    return {
        {"/b_allocRead", "secret.wav", [](const std::string& p) { return Msg("/b_allocRead").i(2).s(p); }, "/fail"},
        {"/b_allocRead staged", "secret.wav",
         [completion](const std::string& p) { return Msg("/b_allocRead").i(2).s(p).i(0).i(0).b(completion); },
         "/fail"},
        {"/b_allocReadChannel", "secret.wav",
         [](const std::string& p) { return Msg("/b_allocReadChannel").i(2).s(p).i(0).i(0).i(0); }, "/fail"},
        {"/b_read", "secret.wav", [](const std::string& p) { return Msg("/b_read").i(1).s(p); }, "/fail"},
        {"/b_readChannel", "secret.wav",
         [](const std::string& p) { return Msg("/b_readChannel").i(1).s(p).i(0).i(-1).i(0).i(0).i(0); }, "/fail"},
        {"/b_write", "new.wav", [](const std::string& p) { return Msg("/b_write").i(1).s(p).s("wav").s("float"); },
         "/fail"},
        {"/d_load", "defs/outside.qxsyndef", [](const std::string& p) { return Msg("/d_load").s(p); }, "/fail"},
        {"/d_load pattern", "defs/*.qxsyndef", [](const std::string& p) { return Msg("/d_load").s(p); }, "/fail"},
        {"/d_loadDir", "defs", [](const std::string& p) { return Msg("/d_loadDir").s(p); }, "/fail"},
        {"/corvantine/record/start", "take.wav",
         [](const std::string& p) { return Msg("/corvantine/record/start").s(p); },
         "/corvantine/record/start.reply"},
    };
}

struct FileRoots : ::testing::Test {
    void SetUp() override {
        root = base / "root";
        second = base / "second";
        outside = base / "outside";
        for (const std::string& d : {root, second, outside, outside + "/defs", root + "/defs-in"})
            fs::create_directories(d);
        writeWav(outside + "/secret.wav");
        writeFile(outside + "/defs/outside.qxsyndef", e2e::toneDefinition("outside-tone"));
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
    std::string root, second, outside;
    ServerProcess server;
    UdpClient client;
};

TEST_F(FileRoots, EveryPathCommandIsKeptInsideTheRoots) {
    ASSERT_TRUE(server.start({"--file-root", root, "--file-root", second})) << server.err();
    ASSERT_TRUE(ask(Msg("/b_alloc").i(1).i(64).i(1).bytes(), "/done")) << server.err();
    const std::string completion = Msg("/b_alloc").i(9).i(8).i(1).bytes();

    struct Way {
        const char* name;
        std::function<std::string(const std::string&)> path;  // of the file named
    };
    const std::vector<Way> ways = {
        {"..", [](const std::string& f) { return "../outside/" + f; }},
        {"absolute outside", [&](const std::string& f) { return outside + "/" + f; }},
        {"root/..", [&](const std::string& f) { return root + "/../outside/" + f; }},
        {"link out of the root", [&](const std::string& f) { return root + "/link-out/" + f; }},
        {"link as the last name", [&](const std::string& f) {
             // A link in the root whose own name is the path, pointing out.
             std::string name = "final-" + f;
             for (char& c : name)
                 if (c == '/' || c == '*') c = '_';
             const std::string link = root + "/" + name;
             std::error_code ec;
             fs::create_symlink(outside + "/" + f, link, ec);
             return link;
         }},
    };
    const auto commands = pathCommands(completion);
    // The links are made first, so the snapshot holds them.
    std::vector<std::vector<std::string>> paths;
    for (const PathCommand& c : commands) {
        paths.emplace_back();
        for (const Way& w : ways) paths.back().push_back(w.path(c.file));
    }
    const auto before = snapshot(base.path);

    for (size_t ci = 0; ci < commands.size(); ++ci) {
        const PathCommand& c = commands[ci];
        for (size_t wi = 0; wi < ways.size(); ++wi) {
            const std::string& path = paths[ci][wi];
            SCOPED_TRACE(std::string(c.name) + " by " + ways[wi].name + ": " + path);
            const auto r = ask(c.message(path).bytes(), c.reply);
            ASSERT_TRUE(r) << server.err();
            const std::string said = texts(*r);
            const bool isWrite = std::string(c.name) == "/b_write" || std::string(c.name) == "/corvantine/record/start";
            if (std::string(c.reply) != "/fail") {
                EXPECT_EQ(r->i(0), 0) << said;
            }
            if (isWrite && std::string(ways[wi].name) == "link as the last name") {
                // The name is in the root; the link in its place is not followed.
                EXPECT_FALSE(contains(said, "outside the file roots")) << said;
            } else {
                EXPECT_TRUE(contains(said, path + " is outside the file roots (--file-root)")) << said;
                // One reason, whatever is or is not there.
                EXPECT_FALSE(contains(said, "No such file")) << said;
            }
        }
    }
    EXPECT_EQ(snapshot(base.path), before) << "a refused command changed the file system";
    // Nothing was read into a buffer or defined.
    auto info = ask(Msg("/b_query").i(2).i(9).bytes(), "/b_info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->i(1), 0) << "buffer 2 stays empty";
    EXPECT_EQ(info->i(5), 0) << "no completion ran";
    auto missing = ask(Msg("/s_new").s("outside-tone").i(2000).i(0).i(0).bytes(), "/fail");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->s(1), "SynthDef not found");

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
    const std::string completion = Msg("/b_alloc").i(9).i(8).i(1).bytes();
    for (const PathCommand& c : pathCommands(completion)) {
        SCOPED_TRACE(c.name);
        const auto r = e2e::askServer(remote, server.port(), c.message(root + "/" + c.file).bytes(), c.reply, 5000ms);
        ASSERT_TRUE(r) << server.err();
        EXPECT_TRUE(contains(texts(*r), "file commands from other hosts need --file-root")) << texts(*r);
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
