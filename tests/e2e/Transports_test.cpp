// Every command transport of the real server program, driven by clients
// written from the wire formats: framed OSC over TCP and Unix stream
// sockets, OSC datagrams over a Unix datagram socket, and the records of
// the shared-memory command plane.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eTone.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "ShmPeer.h"
#include "CommandTransports.h"
#include "SocketClients.h"

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;
using e2e::ShmPeer;
using e2e::StreamClient;
using e2e::UnixDgramClient;
using osc_test::Msg;

namespace transports_test {

using e2e::toneDefinition;

namespace {

// lstat looks at the path itself, so a symbolic link that points to a socket does not count as
// one. mode is written only on success and holds just the permission bits, for example 0600.
bool isSocket(const std::string& path, mode_t* mode = nullptr) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    if (mode) *mode = st.st_mode & 0777;
    return true;
}

// Because lstat does not follow links, a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The leading spaces and the newline make the match cover the end of the line, so a banner for a
// longer path or with extra text after it does not pass for this one.
bool launchUntil(ServerProcess& s, const std::vector<std::string>& extra, const std::string& line) {
    s.launch(extra);
    return s.waitForErr("  " + line + "\n", 20s);
}

}  // namespace

TEST(CommandTransports, DefinitionSynthAndRepliesTravelOnTheCallersOwnChannel) {
    using e2e::TransportClient;
    for (const e2e::CommandTransport& tc : e2e::commandTransports()) {
        SCOPED_TRACE(tc.name);
        // Declared before the server, so it is destroyed after it: the folder outlives the process
        // that may keep its socket there.
        TempDir dir("tr");
        ServerProcess server;
        ASSERT_TRUE(tc.start(server, dir, {})) << server.err();
        TransportClient a = tc.client(server, dir);

        // EXPECT is used for the send because ASSERT needs a function that returns void. A reply
        // that does not arrive within 3 seconds becomes nullopt, which the caller's ASSERT_TRUE
        // turns into a failure with the server's log.
        auto ask = [](TransportClient& c, const std::string& packet, const std::string& reply) {
            EXPECT_TRUE(c.send(packet));
            auto r = c.receiveAddress(reply, 3000ms);
            return r ? std::optional<osc_test::Parsed>(osc_test::parse(*r)) : std::nullopt;
        };
        // This has to come first: /n_go and /n_end below are notifications, which go to clients
        // that have registered with /notify.
        auto done = ask(a, Msg("/notify").i(1).bytes(), "/done");
        ASSERT_TRUE(done) << server.err();
        EXPECT_EQ(done->s(0), "/notify");
        done = ask(a, Msg("/d_recv").b(toneDefinition()).bytes(), "/done");
        ASSERT_TRUE(done) << server.err();
        EXPECT_EQ(done->s(0), "/d_recv");
        // 1000 is the node ID chosen here, and both /n_go and /n_end must carry it back as their
        // first argument. The definition sent by /d_recv must already be confirmed, or the name
        // would not be found.
        auto go = ask(a, Msg("/s_new").s("e2e-tone").i(1000).i(0).i(0).bytes(), "/n_go");
        ASSERT_TRUE(go) << server.err();
        EXPECT_EQ(go->i(0), 1000);
        auto end = ask(a, Msg("/n_free").i(1000).bytes(), "/n_end");
        ASSERT_TRUE(end) << server.err();
        EXPECT_EQ(end->i(0), 1000);

        if (tc.manyClients) {
            // Two callers at once: each hears only its own answer.
            TransportClient b = tc.client(server, dir);
            // Both requests go out before either answer is read, so the server has two callers to
            // tell apart.
            EXPECT_TRUE(a.send(Msg("/sync").i(7).bytes()));
            EXPECT_TRUE(b.send(Msg("/sync").i(8).bytes()));
            auto ra = a.receiveAddress("/synced", 3000ms);
            auto rb = b.receiveAddress("/synced", 3000ms);
            ASSERT_TRUE(ra && rb) << server.err();
            EXPECT_EQ(osc_test::parse(*ra).i(0), 7);
            EXPECT_EQ(osc_test::parse(*rb).i(0), 8);
            // A further "/sync" of each ends the check: the other's answer,
            // had it come here too, would come before this one.
            EXPECT_TRUE(a.send(Msg("/sync").i(9).bytes()));
            EXPECT_TRUE(b.send(Msg("/sync").i(10).bytes()));
            ra = a.receiveAddress("/synced", 3000ms);
            rb = b.receiveAddress("/synced", 3000ms);
            ASSERT_TRUE(ra && rb) << server.err();
            EXPECT_EQ(osc_test::parse(*ra).i(0), 9) << "a heard b's answer";
            EXPECT_EQ(osc_test::parse(*rb).i(0), 10) << "b heard a's answer";
        }
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    }
}

namespace {

struct TcpServer : ::testing::Test {
    // cap does not set the server's limit, it is only the number expected in the banner. A test
    // that passes --max-connections must give the same value here, while 4 matches a start without
    // that option. A failed ASSERT leaves only this helper, not the test that called it.
    void startWith(const std::vector<std::string>& extra = {}, uint32_t cap = 4) {
        port = e2e::freeTcpPort();
        std::vector<std::string> args{"--tcp", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(launchUntil(server, args,
                                "TCP port " + std::to_string(port) + " (max " + std::to_string(cap) +
                                    " connections)"))
            << server.err();
    }
    // A full round trip shows more than a successful connect: the server has accepted this
    // connection and is handling its frames. A failed send, a timeout or an answer with another id
    // all give false.
    bool synced(StreamClient& c, int32_t id) {
        if (!c.send(Msg("/sync").i(id).bytes())) return false;
        auto r = c.receiveAddress("/synced", 3000ms);
        return r && osc_test::parse(*r).i(0) == id;
    }
    // Stops the server for tests that end without doing so, including those cut short by a failed
    // ASSERT.
    void TearDown() override {
        if (server.running()) server.stop();
    }
    ServerProcess server;
    int port = 0;
};

// Most significant byte first, as the frame prefix needs: 262144 is 0x00040000 and becomes the
// bytes 00 04 00 00.
std::string be32(uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    // The explicit length matters because the bytes are often zero, and a string built from a
    // plain pointer would end at the first of them.
    return std::string(b, 4);
}

}  // namespace

TEST_F(TcpServer, FramingEdgesKeepOrDropOnlyTheirOwnConnection) {
    startWith();
    StreamClient witness;
    // Stays open through all the cases below and is used again at the end, to show that other
    // connections' errors did not reach it.
    ASSERT_TRUE(witness.connectTcp(port));

    // A length prefix that arrives in two pieces.
    {
        StreamClient c;
        ASSERT_TRUE(c.connectTcp(port));
        const std::string m = Msg("/sync").i(11).bytes();
        // The message is 16 bytes long, so the prefix is 00 00 00 10 and this half is just two
        // zero bytes. A server that took them for a whole length would see 0.
        ASSERT_TRUE(c.sendRaw(be32(uint32_t(m.size())).substr(0, 2)));
        // Without this wait the two writes could be joined on the way and read at once, and the
        // split would go untested.
        ASSERT_TRUE(c.peerHasRead()) << "the server read the prefix's first half on its own";
        ASSERT_TRUE(c.sendRaw(be32(uint32_t(m.size())).substr(2) + m));
        auto r = c.receiveAddress("/synced", 3000ms);
        ASSERT_TRUE(r) << server.err();
        EXPECT_EQ(osc_test::parse(*r).i(0), 11);
    }
    // Several frames in one write arrive in order.
    {
        StreamClient c;
        ASSERT_TRUE(c.connectTcp(port));
        std::string burst;
        for (int i = 1; i <= 5; ++i) {
            const std::string m = Msg("/sync").i(100 + i).bytes();
            burst += be32(uint32_t(m.size())) + m;
        }
        // Each message is 16 bytes plus a 4-byte prefix, so the five frames make one write of 100
        // bytes, and the server has to find the borders itself.
        ASSERT_TRUE(c.sendRaw(burst));
        for (int i = 1; i <= 5; ++i) {
            auto r = c.receiveAddress("/synced", 3000ms);
            ASSERT_TRUE(r);
            EXPECT_EQ(osc_test::parse(*r).i(0), 100 + i);
        }
    }
    // The largest allowed frame keeps the connection; one byte more, or a
    // length of 0, ends it with the protocol line.
    struct Case {
        uint32_t length;
        bool kept;
    } cases[] = {{262144, true}, {262145, false}, {0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.length);
        StreamClient c;
        ASSERT_TRUE(c.connectTcp(port));
        // For the lengths that must be refused only the prefix is sent, so the server has to
        // decide without waiting for a body.
        std::string frame = be32(k.length);
        if (k.kept) {
            // A message padded to the limit with a blob.
            std::string m = Msg("/nonexistent").b(std::string(262144 - 24, 'x')).bytes();
            // The 24 bytes of overhead are 16 for the padded address, 4 for the type tags and 4
            // for the blob's size. The remaining 262120 is a multiple of 4, so the blob needs no
            // padding.
            ASSERT_EQ(m.size(), 262144u);
            frame += m;
        }
        ASSERT_TRUE(c.sendRaw(frame));
        if (k.kept) {
            // An answer on the same connection also shows that the large frame was consumed to its
            // exact end, or the next prefix would be read from the wrong place.
            EXPECT_TRUE(synced(c, 21));
        } else {
            // Told why before the end of the stream.
            const auto fail = c.receiveAddress("/fail", 3000ms);
            ASSERT_TRUE(fail) << server.err();
            // The third argument of /fail repeats the refused length. OSC integers are signed,
            // hence the cast before comparing.
            EXPECT_EQ(uint32_t(osc_test::parse(*fail).i(2)), k.length);
            EXPECT_TRUE(c.waitClosed(3000ms));
        }
    }
    EXPECT_TRUE(server.waitForErr("dropped — protocol violation (bad frame length)\n", 3000ms));
    // A client that leaves in the middle of a frame takes nothing else with it.
    {
        StreamClient c;
        ASSERT_TRUE(c.connectTcp(port));
        // Announces 64 bytes but sends 10, so the server is still owed 54 when the client goes out
        // of scope.
        ASSERT_TRUE(c.sendRaw(be32(64) + std::string(10, 'a')));
    }
    EXPECT_TRUE(synced(witness, 31));
    EXPECT_EQ(server.err().find("read failed"), std::string::npos);
}

TEST_F(TcpServer, ConnectionsBeyondTheCapAreTurnedAwayUntilAPlaceIsFree) {
    startWith({"--max-connections", "2"}, 2);
    StreamClient a, b, c;
    ASSERT_TRUE(a.connectTcp(port));
    ASSERT_TRUE(b.connectTcp(port));
    // Connecting can succeed before the server has accepted, so these round trips make sure a and
    // b hold both places before c tries.
    ASSERT_TRUE(synced(a, 1));
    ASSERT_TRUE(synced(b, 2));
    // The connect itself succeeds even over the cap; the refusal shows only as the connection
    // being closed afterwards.
    ASSERT_TRUE(c.connectTcp(port));
    EXPECT_TRUE(c.waitClosed(3000ms));
    a.close();
    // The place is free once the server noticed the close.
    bool admitted = false;
    // A refused connection is closed for good, so each attempt needs a new client. The pauses
    // alone allow about 5 seconds for the place to become free.
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        StreamClient d;
        ASSERT_TRUE(d.connectTcp(port));
        admitted = synced(d, 40 + attempt);
        if (!admitted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(admitted);
    EXPECT_TRUE(synced(b, 3));
}

TEST_F(TcpServer, StopWithClientsConnectedEndsEveryConnectionQuietly) {
    startWith();
    StreamClient a, b;
    ASSERT_TRUE(a.connectTcp(port));
    ASSERT_TRUE(b.connectTcp(port));
    ASSERT_TRUE(synced(a, 1));
    ASSERT_TRUE(synced(b, 2));
    // Keep one of them busy sending while the server stops.
    std::atomic<bool> run{true};
    // From here until the join only this thread uses b. The loop ends when run is cleared or when
    // a send fails because the server has gone.
    std::thread flood([&] {
        const std::string m = Msg("/status").bytes();
        while (run.load() && b.send(m)) std::this_thread::sleep_for(1ms);
    });
    // EXPECT rather than ASSERT: an early return would destroy a thread that has not been joined,
    // which ends the whole test program.
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
    run.store(false);
    flood.join();
    EXPECT_TRUE(a.waitClosed(3000ms));
    EXPECT_EQ(server.err().find("dropped"), std::string::npos) << server.err();
}

TEST(UnixSockets, SocketFilesAreOwnerOnlyReplaceOnlyStaleSocketsAndGoAtStop) {
    struct Kind {
        const char* flag;
        int type;
        std::string banner(const std::string& p) const {
            return std::string(flag) == "--uds" ? "UDS stream socket " + p + " (max 4 connections)"
                                                : "UDS dgram socket " + p;
        }
    } kinds[] = {{"--uds", SOCK_STREAM}, {"--uds-dgram", SOCK_DGRAM}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.flag);
        TempDir dir("tr");
        // A socket left by an earlier run is replaced; the new one is 0600.
        const std::string path = dir / "cmd.sock";
        {
            // Closing a bound Unix socket does not remove its file, so this block leaves the kind
            // of stale socket that the server must replace.
            const int fd = socket(AF_UNIX, k.type, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The structure starts zeroed and one byte is held back, so the path stays terminated
            // whatever its length.
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            // Wider permissions than expected later, so finding 0600 cannot be a leftover of the
            // old file.
            chmod(path.c_str(), 0666);
            close(fd);
        }
        ServerProcess server;
        ASSERT_TRUE(launchUntil(server, {k.flag, path}, k.banner(path))) << server.err();
        mode_t mode = 0;
        ASSERT_TRUE(isSocket(path, &mode));
        EXPECT_EQ(mode, 0600u);
        EXPECT_EQ(server.stop(SIGTERM), 0);
        EXPECT_FALSE(exists(path));

        // A regular file or a folder at the path is never removed, and is
        // refused before the server boots.
        const std::string file = dir / "notes.txt";
        { std::ofstream(file) << "keep me"; }
        const std::string folder = dir / "folder";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        for (const std::string& taken : {file, folder}) {
            SCOPED_TRACE(taken);
            // A free UDP port keeps a port clash from being the reason for the exit.
            e2e::RunResult r = e2e::runToExit({"-u", std::to_string(e2e::freeUdpPort()),
                                               "--headless", k.flag, taken});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(std::string("[corvantine] ERROR: ") + k.flag + " " + taken + ": a " +
                                 (taken == file ? "file" : "folder") +
                                 " is there, and only a socket an earlier run left is replaced\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("state: stopped -> booting"), std::string::npos) << r.err;
            EXPECT_TRUE(exists(taken));
        }
        // Existing is not enough: the file must also not have been emptied or overwritten.
        std::ifstream in(file);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "keep me");
    }
}

TEST(UnixSockets, DatagramRepliesComeFromTheServersPathAndPathlessSendersAreServedNothing) {
    TempDir dir("tr");
    const std::string path = dir / "cmd.sock";
    ServerProcess server;
    ASSERT_TRUE(launchUntil(server, {"--uds-dgram", path}, "UDS dgram socket " + path)) << server.err();
    // Bound to a path of its own, which gives the server an address to reply to.
    UnixDgramClient named(dir / "me.sock");
    ASSERT_TRUE(named.send(path, Msg("/sync").i(5).bytes()));
    std::string from;
    std::optional<std::string> r;
    // Read by hand because the sender's path is needed as well. The loop ends at a timeout or at
    // /synced; c_str() cuts the packet at the first zero byte, which leaves just the OSC address.
    for (;;) {
        r = named.receive(3000ms, &from);
        if (!r || std::string(r->c_str()) == "/synced") break;
    }
    ASSERT_TRUE(r) << server.err();
    EXPECT_EQ(from, path);
    // An unbound sender is still heard, but nothing can answer it; the
    // server goes on serving the others.
    UnixDgramClient unbound("");
    EXPECT_TRUE(unbound.send(path, Msg("/sync").i(6).bytes()));
    ASSERT_TRUE(named.send(path, Msg("/sync").i(7).bytes()));
    auto again = named.receiveAddress("/synced", 3000ms);
    ASSERT_TRUE(again);
    // Handled after the unbound sender's: an answer to it would be here by now.
    EXPECT_FALSE(unbound.receive(0ms));
    EXPECT_EQ(osc_test::parse(*again).i(0), 7);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace transports_test
