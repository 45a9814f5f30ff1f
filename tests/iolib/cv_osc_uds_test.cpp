#include "cv_osc.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "SocketClients.h"
#include "TempDir.h"
#include "BytesHelpers.h"

using namespace std::chrono_literals;
using e2e::TempDir;
using e2e::UnixDgramClient;

namespace cv_osc_uds_test {

namespace {

using bytes_test::u8;

struct UdsInbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> got;  // sender path, bytes

    static void onDatagram(void* ctx, const uint8_t* p, uint32_t pn, const uint8_t* d, uint32_t n) {
        auto* self = static_cast<UdsInbox*>(ctx);
        std::lock_guard<std::mutex> l(self->m);
        self->got.emplace_back(std::string(reinterpret_cast<const char*>(p), pn),
                               std::string(reinterpret_cast<const char*>(d), n));
        self->cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 3s, [&] { return got.size() >= n; });
    }
};

CvOscUds* startAt(UdsInbox& box, const std::string& path) {
    return cv_osc_uds_dgram_start(&box, &UdsInbox::onDatagram, u8(path), uint32_t(path.size()));
}

}  // namespace

TEST(CvOscUds, SendersArriveWithTheirPathOrWithNoneAndRepliesComeFromTheServersPath) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    UnixDgramClient named(dir / "named.sock");
    UnixDgramClient unbound("");
    // An abstract-namespace sender: its address starts with a NUL byte.
    const int abstractFd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, "\0corv-abstract", 14);
    ASSERT_EQ(bind(abstractFd, reinterpret_cast<sockaddr*>(&a),
                   socklen_t(offsetof(sockaddr_un, sun_path) + 14)),
              0);
    ASSERT_TRUE(named.send(path, "hello"));
    ASSERT_TRUE(named.send(path, ""));
    ASSERT_TRUE(unbound.send(path, "anon"));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, path.c_str());
    ASSERT_EQ(sendto(abstractFd, "abs", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    ASSERT_TRUE(box.waitFor(4));
    EXPECT_EQ(box.got[0], std::make_pair(dir / "named.sock", std::string("hello")));
    EXPECT_EQ(box.got[1], std::make_pair(dir / "named.sock", std::string()));
    EXPECT_EQ(box.got[2], std::make_pair(std::string(), std::string("anon")));
    EXPECT_EQ(box.got[3], std::make_pair(std::string(), std::string("abs")));
    close(abstractFd);

    const std::string dest = dir / "named.sock";
    EXPECT_EQ(cv_osc_uds_dgram_send(uds, u8(dest), uint32_t(dest.size()), u8("re"), 2), 1);
    std::string from;
    auto r = named.receive(2s, &from);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "re");
    EXPECT_EQ(from, path);

    testing::internal::CaptureStderr();
    const std::string nobody = dir / "nobody.sock";
    EXPECT_EQ(cv_osc_uds_dgram_send(uds, u8(nobody), uint32_t(nobody.size()), u8("x"), 1), -1)
        << "nothing bound there: the peer has gone";
    EXPECT_EQ(cv_osc_uds_dgram_send(uds, u8(""), 0, u8("x"), 1), 0);
    EXPECT_EQ(cv_osc_uds_dgram_send(nullptr, u8(dest), uint32_t(dest.size()), u8("x"), 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A peer that connected its socket to the service's takes datagrams from
    // that socket only, and is answered all the same.
    const std::string connectedPath = dir / "connected.sock";
    const int connected = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::strcpy(own.sun_path, connectedPath.c_str());
    ASSERT_EQ(bind(connected, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(cv_osc_uds_dgram_send(uds, u8(connectedPath), uint32_t(connectedPath.size()), u8("c"), 1), 1);
    char got = 0;
    EXPECT_EQ(recv(connected, &got, 1, 0), 1);
    EXPECT_EQ(got, 'c');
    close(connected);
    unlink(connectedPath.c_str());

    cv_osc_uds_stop(uds);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST(CvOscUds, AClientThatStopsReadingNeverBlocksTheSender) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    // Its name breaks a line, which the log must not.
    UnixDgramClient sleeper(dir / "sleep\ner.sock");
    const std::string dest = dir / "sleep\ner.sock";
    const std::string packet(1024, 'p');
    int refused = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100000 && refused == 0; ++i)
        refused += cv_osc_uds_dgram_send(uds, u8(dest), uint32_t(dest.size()), u8(packet),
                                         uint32_t(packet.size())) == 0;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[osc] UDS dgram reply to " + dir.path +
                                                               "/sleep\\x0aer.sock dropped: ",
                                                           0),
              0u);
    // The replies it left unread cost another peer nothing.
    UnixDgramClient reader(dir / "reader.sock");
    const std::string readerPath = dir / "reader.sock";
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(cv_osc_uds_dgram_send(uds, u8(readerPath), uint32_t(readerPath.size()), u8(packet),
                                        uint32_t(packet.size())),
                  1);
        EXPECT_EQ(reader.receive(2s), packet);
    }
    cv_osc_uds_stop(uds);
}

// A client socket bound at its own path and connected to the server's, as
// datagram clients usually make them: it takes datagrams from the socket it
// connected to alone.
class ConnectedClient {
public:
    ConnectedClient(const std::string& own, const std::string& server) : mPath(own) {
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, own.c_str());
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, server.c_str());
        mConnected = bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     connect(mFd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~ConnectedClient() {
        close(mFd);
        unlink(mPath.c_str());
    }
    bool connected() const { return mConnected; }
    bool send(const std::string& bytes) { return ::send(mFd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()); }
    std::optional<std::string> receive(std::chrono::milliseconds wait, std::string* from = nullptr) {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, int(wait.count())) != 1) return std::nullopt;
        char buf[4096];
        sockaddr_un src{};
        socklen_t len = sizeof src;
        const ssize_t n = recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        if (n < 0) return std::nullopt;
        if (from != nullptr) *from = src.sun_path;
        return std::string(buf, size_t(n));
    }
    const std::string& path() const { return mPath; }

private:
    int mFd = -1;
    std::string mPath;
    bool mConnected = false;
};

int32_t sendTo(CvOscUds* uds, const std::string& dest, const std::string& bytes) {
    return cv_osc_uds_dgram_send(uds, u8(dest), uint32_t(dest.size()), u8(bytes), uint32_t(bytes.size()));
}

// Past its 32 senders the service gives a newcomer the sender of a client
// that has read every reply (the one used longest ago), else shares the one
// with the least unread, and never takes a client's sender while that
// client leaves replies unread there: a sender's budget is its client's,
// and a client that fills its own makes no other client's replies fail.
TEST(CvOscUds, PastItsSendersANewcomerTakesOneWhoseRepliesWereReadOrTheLightest) {
    constexpr int kSenders = 32;
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<UnixDgramClient>> clients;
    std::vector<std::string> paths;
    for (int k = 0; k < kSenders + 2; ++k) {
        paths.push_back(dir / ("c" + std::to_string(k) + ".sock"));
        clients.push_back(std::make_unique<UnixDgramClient>(paths.back()));
    }
    const auto answered = [&](int k, const std::string& packet) {
        if (sendTo(uds, paths[size_t(k)], packet) != 1) return false;
        const auto got = clients[size_t(k)]->receive(2s);
        return got && *got == packet;
    };
    // The first client's sender, used longest ago, carries two large replies
    // it leaves unread: its budget (the megabyte the service asks, as the
    // system grants it) is spent.
    const int probe = socket(AF_UNIX, SOCK_DGRAM, 0);
    int budget = 1 << 20;
    socklen_t size = sizeof budget;
    ASSERT_EQ(setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &budget, sizeof budget), 0);
    ASSERT_EQ(getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &budget, &size), 0);
    close(probe);
    const std::string large(size_t(budget) / 2 + 4096, 'L');
    ASSERT_EQ(sendTo(uds, paths[0], large), 1);
    ASSERT_EQ(sendTo(uds, paths[0], large), 1);
    ASSERT_EQ(sendTo(uds, paths[0], "x"), 0) << "the budget is not spent";
    // Every other sender serves a client that read its reply.
    for (int k = 1; k < kSenders; ++k) ASSERT_TRUE(answered(k, "r" + std::to_string(k))) << k;
    // A newcomer is answered (through the read one used longest ago), and so
    // is each client after it, each taking a read one in turn.
    EXPECT_TRUE(answered(kSenders, "newcomer"));
    for (int k = 1; k < kSenders; ++k) EXPECT_TRUE(answered(k, "again" + std::to_string(k))) << k;
    EXPECT_EQ(sendTo(uds, paths[0], "x"), 0) << "the client that reads nothing took another's sender";

    // Now every sender carries a reply unread: a newcomer shares the one
    // with the least, never the spent one.
    for (int k = 1; k < kSenders; ++k) ASSERT_EQ(sendTo(uds, paths[size_t(k)], "unread"), 1) << k;
    EXPECT_TRUE(answered(kSenders + 1, "shared"));
    EXPECT_EQ(sendTo(uds, paths[0], "x"), 0);

    // Once the first client has read its replies, it is answered again.
    ASSERT_TRUE(clients[0]->receive(2s));
    ASSERT_TRUE(clients[0]->receive(2s));
    EXPECT_TRUE(answered(0, "read"));
    (void)testing::internal::GetCapturedStderr();
    cv_osc_uds_stop(uds);
}

// Among the senders whose replies were all read, a newcomer takes the one
// used longest ago, so that the clients in conversation keep theirs. Which
// sender carries a reply no client shows (all speak from the server's
// path), so the test reads the service's own sockets: they are this
// process's, the senders the first ones it binds at the path, and a reply
// left unread stays charged to the one that sent it.
TEST(CvOscUds, AmongSendersWhoseRepliesWereReadANewcomerTakesTheOneUsedLongestAgo) {
    constexpr int kSenders = 32;
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    std::vector<int> senders;
    for (int fd = lowest; fd < lowest + 4 * kSenders && int(senders.size()) < kSenders; ++fd) {
        sockaddr_un name{};
        socklen_t len = sizeof name;
        int type = 0;
        socklen_t typeLen = sizeof type;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sun_family == AF_UNIX &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_DGRAM &&
            std::string(name.sun_path) == path)
            senders.push_back(fd);
    }
    ASSERT_EQ(senders.size(), size_t(kSenders));
    const auto unread = [](int fd) {
        int n = -1;
        return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
    };
    std::vector<std::unique_ptr<UnixDgramClient>> clients;
    std::vector<std::string> paths;
    for (int k = 0; k <= kSenders; ++k) {
        paths.push_back(dir / ("c" + std::to_string(k) + ".sock"));
        clients.push_back(std::make_unique<UnixDgramClient>(paths.back()));
    }
    const auto answered = [&](int k, const std::string& packet) {
        if (sendTo(uds, paths[size_t(k)], packet) != 1) return false;
        const auto got = clients[size_t(k)]->receive(2s);
        return got && *got == packet;
    };
    // Each client takes a sender of its own and reads its reply; then they
    // are answered again last to first, so that the sender the first was
    // given is the one used last and the last one's the one used longest ago.
    for (int k = 0; k < kSenders; ++k) ASSERT_TRUE(answered(k, "r" + std::to_string(k))) << k;
    for (int k = kSenders - 1; k >= 0; --k) ASSERT_TRUE(answered(k, "again" + std::to_string(k))) << k;
    for (int fd : senders) ASSERT_EQ(unread(fd), 0);
    // The newcomer leaves its reply unread where it was sent.
    ASSERT_EQ(sendTo(uds, paths[kSenders], "newcomer"), 1);
    std::vector<int> charged;
    for (int k = 0; k < kSenders; ++k)
        if (unread(senders[size_t(k)]) > 0) charged.push_back(k);
    EXPECT_EQ(charged, std::vector<int>{kSenders - 1}) << "the sender taken is not the one used longest ago";
    ASSERT_TRUE(clients[size_t(kSenders)]->receive(2s));
    cv_osc_uds_stop(uds);
}

TEST(CvOscUds, AConnectedClientThatReadsNothingCostsAnotherConnectedClientNothing) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    ConnectedClient slow(dir / "slow.sock", path);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send("hello"));
    ASSERT_TRUE(box.waitFor(1));
    // Its replies fill what it may leave unread, and then are dropped.
    const std::string packet(4096, 'p');
    testing::internal::CaptureStderr();
    int sent = 0;
    while (sent < 100000 && sendTo(uds, slow.path(), packet) == 1) ++sent;
    (void)testing::internal::GetCapturedStderr();
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, 100000) << "the slow client's replies were never refused";

    // Another client connects after it and is answered, every reply, from
    // the server's path, while the slow one's replies wait.
    ConnectedClient quick(dir / "quick.sock", path);
    ASSERT_TRUE(quick.connected());
    ASSERT_TRUE(quick.send("hi"));
    ASSERT_TRUE(box.waitFor(2));
    for (int k = 0; k < 50; ++k) {
        ASSERT_EQ(sendTo(uds, quick.path(), packet), 1) << k;
        std::string from;
        ASSERT_EQ(quick.receive(2s, &from), packet) << k;
        EXPECT_EQ(from, path);
    }
    EXPECT_EQ(sendTo(uds, slow.path(), packet), 0) << "the slow client's budget is still full";
    EXPECT_EQ(slow.receive(2s), packet) << "and what it has waits for it";
    cv_osc_uds_stop(uds);
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    // Nothing of the server's is left: its path, its doors and their folder.
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        EXPECT_TRUE(e.path().filename() == "slow.sock" || e.path().filename() == "quick.sock") << e.path();
}

TEST(CvOscUds, ThePathIsNeverMissingWhileManyClientsConnect) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    // A prober connects again and again while clients come and take doors:
    // the path always leads to a socket.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, probes{0};
    std::thread prober([&] {
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, path.c_str());
        while (!done.load()) {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) missing.fetch_add(1);
            probes.fetch_add(1);
            close(fd);
        }
    });
    // More clients than doors: the later ones share one, and are answered.
    std::vector<std::unique_ptr<ConnectedClient>> clients;
    for (int n = 0; n < 40; ++n) {
        clients.push_back(std::make_unique<ConnectedClient>(dir / ("c" + std::to_string(n)), path));
        ConnectedClient& c = *clients.back();
        ASSERT_TRUE(c.connected()) << n;
        ASSERT_TRUE(c.send("x"));
        ASSERT_TRUE(box.waitFor(size_t(n) + 1));
        ASSERT_EQ(sendTo(uds, c.path(), "re"), 1) << n;
        ASSERT_EQ(c.receive(2s), "re") << n;
    }
    done.store(true);
    prober.join();
    EXPECT_EQ(missing.load(), 0) << "of " << probes.load() << " connects";
    // Every one of them is still answered at its own door.
    for (auto& c : clients) {
        ASSERT_EQ(sendTo(uds, c->path(), "again"), 1);
        EXPECT_EQ(c->receive(2s), "again");
    }
    cv_osc_uds_stop(uds);
}

TEST(CvOscUds, OnlyStaleSocketsAreReplacedAndOtherFilesAreReported) {
    TempDir dir("iou");
    UdsInbox box;
    const std::string stale = dir / "stale.sock";
    {
        UnixDgramClient leftover(stale);  // removes its file when it goes...
    }
    // ...so leave one behind by hand, at the path and among the doors of a
    // run that ended without stopping.
    const std::string doors = dir / ".stale.sock.doors";
    ASSERT_EQ(mkdir(doors.c_str(), 0700), 0);
    for (const std::string& left : {stale, doors + "/3"}) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, left.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    CvOscUds* uds = startAt(box, stale);
    ASSERT_NE(uds, nullptr);
    // Somebody replaced the socket file while the service ran: stop leaves theirs.
    ASSERT_EQ(unlink(stale.c_str()), 0);
    { std::ofstream(stale) << "theirs"; }
    cv_osc_uds_stop(uds);
    struct stat kept {};
    ASSERT_EQ(lstat(stale.c_str(), &kept), 0);
    EXPECT_TRUE(S_ISREG(kept.st_mode));
    EXPECT_NE(lstat(doors.c_str(), &kept), 0) << "the doors' folder stays after the stop";

    const std::string file = dir / "file";
    { std::ofstream(file) << "data"; }
    const std::string longPath = dir / std::string(120, 'l');
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {{file, "Address already in use (os error 98)"},
                 {dir.path, "Address already in use (os error 98)"},
                 {longPath, "path must be shorter than SUN_LEN"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(startAt(box, k.path), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[osc] UDS dgram bind " + k.path + " failed: " + k.why + "\n");
    }
    struct stat st {};
    EXPECT_EQ(lstat(file.c_str(), &st), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cv_osc_uds_dgram_start(&box, &UdsInbox::onDatagram, nullptr, 0), nullptr);
    EXPECT_EQ(startAt(box, ""), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    cv_osc_uds_stop(nullptr);
}

}  // namespace cv_osc_uds_test
