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
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "Eventually.h"
#include "SocketClients.h"
#include "TempDir.h"
#include "TestLane.h"
#include "BytesHelpers.h"
#include "cv_osc_uds_reads.h"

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
    return cv_osc_uds_dgram_start(&box, &UdsInbox::onDatagram, nullptr, u8(path), uint32_t(path.size()));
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
    // An abstract-namespace sender: its address starts with a NUL byte. The
    // namespace is the machine's, so the name is this process's own.
    const int abstractFd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string abstractName = std::string(1, '\0') + "corv-abstract-" + std::to_string(getpid());
    std::memcpy(a.sun_path, abstractName.data(), abstractName.size());
    ASSERT_EQ(bind(abstractFd, reinterpret_cast<sockaddr*>(&a),
                   socklen_t(offsetof(sockaddr_un, sun_path) + abstractName.size())),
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

namespace {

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

// A reply that says which it is: "r<n>" padded to `bytes`.
std::string numbered(int n, size_t bytes) {
    std::string r = "r" + std::to_string(n) + ";";
    r.resize(std::max(bytes, r.size()), 'v');
    return r;
}

int numberOf(const std::string& reply) { return std::atoi(reply.c_str() + 1); }

// Either kind of client, with one face: an unconnected one sends to the
// server's path, a connected one to the socket it connected to.
struct AnyClient {
    AnyClient(const std::string& own, const std::string& server, bool connect)
        : path(own), plain(connect ? nullptr : std::make_unique<UnixDgramClient>(own)),
          joined(connect ? std::make_unique<ConnectedClient>(own, server) : nullptr), server(server) {}
    bool send(const std::string& bytes) { return plain ? plain->send(server, bytes) : joined->send(bytes); }
    std::optional<std::string> receive(std::chrono::milliseconds wait) {
        return plain ? plain->receive(wait) : joined->receive(wait);
    }
    std::string path;
    std::unique_ptr<UnixDgramClient> plain;
    std::unique_ptr<ConnectedClient> joined;
    std::string server;
};

// "/fail" "" "replies lost" N, as the service tells it.
std::string lossFail(int32_t n) {
    std::string f("/fail\0\0\0,ssi\0\0\0\0\0\0\0\0replies lost\0\0\0\0", 36);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(char(uint8_t(uint32_t(n) >> shift)));
    return f;
}

}  // namespace

// A burst far larger than the system lets a client hold (a few datagrams
// from a socket it is not connected to) waits in the client's own queue and
// arrives whole and in order as the client reads, connected or not.
TEST(CvOscUds, ABurstWaitsInTheClientsOwnQueueAndArrivesWholeAndInOrder) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    constexpr int kBurst = 10000;
    for (const bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected" : "not connected");
        AnyClient c(dir / (connect ? "joined.sock" : "plain.sock"), path, connect);
        ASSERT_TRUE(c.send("hello"));
        ASSERT_TRUE(box.waitFor(connect ? 2 : 1));
        for (int k = 0; k < kBurst; ++k) ASSERT_EQ(sendTo(uds, c.path, numbered(k, 40)), 1) << k;
        for (int k = 0; k < kBurst; ++k) {
            const auto r = c.receive(2s);
            ASSERT_TRUE(r) << "reply " << k << " did not come";
            ASSERT_EQ(numberOf(*r), k);
        }
    }
    cv_osc_uds_stop(uds);
}

// A client that stops reading never blocks the sender: its replies fill its
// own queue, the next is dropped and logged, and another client is answered
// meanwhile. Once it reads again it gets every reply that waited, in order,
// then one "/fail" with the count it lost.
TEST(CvOscUds, AClientThatStopsReadingLosesOnlyItsOwnAndIsToldOnceItReads) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    for (const bool connect : {false, true}) {
        SCOPED_TRACE(connect ? "connected" : "not connected");
        // A service each, so that each logs its first drop.
        UdsInbox box;
        CvOscUds* uds = startAt(box, path);
        ASSERT_NE(uds, nullptr);
        // Its name breaks a line, which the log must not.
        const std::string sleeperPath = dir / (std::string(connect ? "j" : "p") + "sleep\ner.sock");
        AnyClient sleeper(sleeperPath, path, connect);
        ASSERT_TRUE(sleeper.send("hello"));
        ASSERT_TRUE(box.waitFor(1));
        const size_t kReply = 1024;
        int accepted = 0;
        testing::internal::CaptureStderr();
        while (accepted < 100000 && sendTo(uds, sleeperPath, numbered(accepted, kReply)) == 1) ++accepted;
        EXPECT_EQ(sendTo(uds, sleeperPath, numbered(-1, kReply)), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_GE(size_t(accepted) * kReply, size_t(CV_OSC_UDS_QUEUE_BYTES)) << "its queue holds 4 MiB";
        EXPECT_EQ(log.rfind("[osc] UDS dgram reply to " + dir.path + "/" + (connect ? "j" : "p") +
                                "sleep\\x0aer.sock: 1024 bytes dropped: the client's queue was full (",
                            0),
                  0u)
            << log;
        // Another client is answered meanwhile.
        AnyClient reader(dir / (connect ? "jreader.sock" : "preader.sock"), path, connect);
        ASSERT_TRUE(reader.send("hi"));
        ASSERT_TRUE(box.waitFor(2));
        for (int k = 0; k < 50; ++k) {
            ASSERT_EQ(sendTo(uds, reader.path, numbered(k, kReply)), 1) << k;
            const auto r = reader.receive(2s);
            ASSERT_TRUE(r) << k;
            EXPECT_EQ(numberOf(*r), k);
        }
        // The sleeper wakes: everything that waited, then how many it lost.
        for (int k = 0; k < accepted; ++k) {
            const auto r = sleeper.receive(2s);
            ASSERT_TRUE(r) << "reply " << k << " of " << accepted;
            ASSERT_EQ(numberOf(*r), k);
        }
        const auto told = sleeper.receive(3s);
        ASSERT_TRUE(told);
        EXPECT_EQ(*told, lossFail(2));
        EXPECT_FALSE(sleeper.receive(100ms)) << "told once";
        cv_osc_uds_stop(uds);
    }
}

namespace {

// Whether the system shows this process what each Unix socket has unread
// (its socket diagnostics), as the service asks it: qemu's user-mode
// emulator passes no such netlink socket through, and a kernel may be built
// without them.
bool systemShowsReads() {
    corvantine_osc::UdsReadProbe probe;
    std::unordered_set<std::string> read;
    return probe.readEverything({}, read);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

// Clients that connected in the same moment share a door, and clients past
// the service's senders share a sender: each is held to an even share of the
// socket's budget, given back once it has read what it was sent, so one that
// reads nothing never takes another's replies. Where the system does not
// show who has read what, the shares come back only once everybody on the
// socket has read all: a reader beside one that does not read keeps its own
// queue's worth, loses the rest, and once the others have read gets every
// reply it kept, in order, then the count it lost; the log says why once.
TEST(CvOscUds, ClientsSharingASocketEachKeepTheirShare) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    const bool showsReads = systemShowsReads();
    testing::internal::CaptureStderr();
    const std::string big(60000, 'b');
    // Both connect before the service has heard from either: one door.
    ConnectedClient slow(dir / "slow.sock", path);
    ConnectedClient quick(dir / "quick.sock", path);
    ASSERT_TRUE(slow.connected() && quick.connected());
    ASSERT_TRUE(slow.send("a"));
    ASSERT_TRUE(quick.send("b"));
    ASSERT_TRUE(box.waitFor(2));
    // More unconnected clients than senders, each leaving replies unread, so
    // that the last shares a sender with one of them.
    std::vector<std::unique_ptr<UnixDgramClient>> idle;
    for (int k = 0; k < 64; ++k) {
        idle.push_back(std::make_unique<UnixDgramClient>(dir / ("i" + std::to_string(k) + ".sock")));
        ASSERT_TRUE(idle.back()->send(path, "x"));
    }
    UnixDgramClient late(dir / "late.sock");
    ASSERT_TRUE(late.send(path, "y"));
    ASSERT_TRUE(box.waitFor(67));
    for (int k = 0; k < 64; ++k)
        for (int n = 0; n < 20; ++n) ASSERT_EQ(sendTo(uds, dir / ("i" + std::to_string(k) + ".sock"), "unread"), 1);
    // The slow one is sent 16 MB it never reads.
    for (int k = 0; k < 280; ++k) (void)sendTo(uds, slow.path(), big);
    struct Row {
        const char* what;
        std::function<std::optional<std::string>(std::chrono::milliseconds)> receive;
        std::string path;
        // Reads, without waiting, what waits for the clients it shares with.
        std::function<void()> othersRead;
    } rows[] = {
        {"sharing a door", [&](std::chrono::milliseconds w) { return quick.receive(w); }, quick.path(),
         [&] {
             while (slow.receive(0ms)) {
             }
         }},
        {"sharing a sender", [&](std::chrono::milliseconds w) { return late.receive(w); }, dir / "late.sock",
         [&] {
             for (auto& c : idle)
                 while (c->receive(0ms)) {
                 }
         }},
    };
    constexpr int kReplies = 200;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (showsReads) {
            for (int k = 0; k < kReplies; ++k) {
                ASSERT_EQ(sendTo(uds, r.path, numbered(k, 60000)), 1) << k;
                const auto got = r.receive(2s);
                ASSERT_TRUE(got) << "reply " << k;
                ASSERT_EQ(numberOf(*got), k);
            }
            continue;
        }
        int kept = 0;
        for (int k = 0; k < kReplies; ++k) {
            const int32_t sent = sendTo(uds, r.path, numbered(k, 60000));
            ASSERT_NE(sent, -1) << k;
            if (sent == 1) {
                ASSERT_EQ(kept, k) << "a reply kept after one was dropped";
                ++kept;
            }
        }
        EXPECT_GE(size_t(kept) * 60000, size_t(CV_OSC_UDS_QUEUE_BYTES) - 60000) << "its own queue holds 4 MiB";
        int next = 0;
        bool told = kept == kReplies;
        auto news = std::chrono::steady_clock::now();
        while (next < kept || !told) {
            r.othersRead();
            const auto got = r.receive(10ms);
            const auto now = std::chrono::steady_clock::now();
            if (!got) {
                ASSERT_LT(now - news, e2e::scaled(10000ms))
                    << (next < kept ? "reply " + std::to_string(next) + " of " + std::to_string(kept) : "the count lost")
                    << " did not come";
                continue;
            }
            news = now;
            if (next < kept) {
                ASSERT_EQ(numberOf(*got), next);
                ++next;
            } else {
                EXPECT_EQ(*got, lossFail(kReplies - kept));
                told = true;
            }
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(log, "[osc] UDS dgram: the system's socket diagnostics (unix_diag) give no answer: "),
              showsReads ? 0u : 1u)
        << log;
    cv_osc_uds_stop(uds);
}

// A datagram larger than the service takes is refused unread, reported with
// its whole size and logged; nothing of it reaches the receiver.
TEST(CvOscUds, ADatagramTooLargeToReadWholeIsRefusedUnread) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    struct CutBox : UdsInbox {
        std::mutex cutLock;
        std::vector<std::pair<std::string, uint32_t>> cuts;
        static void onCut(void* ctx, const uint8_t* p, uint32_t pn, uint32_t size) {
            auto* self = static_cast<CutBox*>(static_cast<UdsInbox*>(ctx));
            std::lock_guard<std::mutex> l(self->cutLock);
            self->cuts.emplace_back(std::string(reinterpret_cast<const char*>(p), pn), size);
        }
    } box;
    CvOscUds* uds = cv_osc_uds_dgram_start(static_cast<UdsInbox*>(&box), &UdsInbox::onDatagram, &CutBox::onCut,
                                           u8(path), uint32_t(path.size()));
    ASSERT_NE(uds, nullptr);
    const std::string own = dir / "big.sock";
    UnixDgramClient big(own);
    big.growSendBuffer(1 << 21);
    testing::internal::CaptureStderr();
    const uint32_t sizes[] = {CV_OSC_UDS_MAX_DATAGRAM, CV_OSC_UDS_MAX_DATAGRAM + 1, 600016};
    for (const uint32_t size : sizes) ASSERT_TRUE(big.send(path, std::string(size, 'c'))) << size;
    ASSERT_TRUE(big.send(path, "after"));
    ASSERT_TRUE(box.waitFor(2));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(box.got.size(), 2u);
    EXPECT_EQ(box.got[0].second.size(), size_t(CV_OSC_UDS_MAX_DATAGRAM)) << "the largest is read whole";
    EXPECT_EQ(box.got[1].second, "after");
    std::lock_guard<std::mutex> l(box.cutLock);
    EXPECT_EQ(box.cuts, (std::vector<std::pair<std::string, uint32_t>>{{own, CV_OSC_UDS_MAX_DATAGRAM + 1},
                                                                          {own, 600016u}}));
    EXPECT_EQ(log.rfind("[osc] UDS dgram from " + own + ": a datagram of 262145 bytes refused unread, over the "
                        "262144 a datagram may hold\n",
                        0),
              0u)
        << log;
    cv_osc_uds_stop(uds);
}

// A client whose socket goes while replies wait for it is found gone, and
// reported once to whoever takes the news; what waited for it is counted.
TEST(CvOscUds, AClientGoneWithRepliesWaitingIsReportedOnce) {
    TempDir dir("iou");
    const std::string path = dir / "srv.sock";
    UdsInbox box;
    CvOscUds* uds = startAt(box, path);
    ASSERT_NE(uds, nullptr);
    const std::string own = dir / "leaving.sock";
    auto leaving = std::make_unique<UnixDgramClient>(own);
    ASSERT_TRUE(leaving->send(path, "x"));
    ASSERT_TRUE(box.waitFor(1));
    for (int k = 0; k < 50; ++k) ASSERT_EQ(sendTo(uds, own, numbered(k, 100)), 1);
    leaving.reset();
    struct Gone {
        std::vector<std::string> paths;
        static void onGone(void* ctx, const uint8_t* p, uint32_t n) {
            static_cast<Gone*>(ctx)->paths.emplace_back(reinterpret_cast<const char*>(p), n);
        }
    } gone;
    // The service finds it gone as it tries to hand it what waits.
    EXPECT_NE(sendTo(uds, own, "more"), 0);
    uint32_t lost = 0;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            lost += cv_osc_uds_take_gone(uds, &Gone::onGone, &gone);
            return !gone.paths.empty();
        },
        5s));
    EXPECT_GT(lost, 0u) << "what waited for it";
    EXPECT_EQ(gone.paths, std::vector<std::string>{own});
    gone.paths.clear();
    EXPECT_EQ(cv_osc_uds_take_gone(uds, &Gone::onGone, &gone), 0u);
    EXPECT_TRUE(gone.paths.empty());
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
    EXPECT_EQ(cv_osc_uds_dgram_start(&box, &UdsInbox::onDatagram, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(startAt(box, ""), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    cv_osc_uds_stop(nullptr);
}

}  // namespace cv_osc_uds_test
