// Questions are answered through every device event, whatever other clients
// have queued: one table of events on a private JACK server, each held by
// the test while a client that has sent a command that changes the world
// ("/g_new", which waits for the world to run) is ahead of another client's
// "/status", "/version", "/sync" and "/corvantine/devices/current". Each of
// those is answered before the test lets the event end; the commands that
// wait run once it has, in order. Each row also checks what the event tells:
// a switch that keeps the world says no "restarting", a rebuild ends every
// node for every "/notify" client.
//
// A stall is the JACK server stopped by SIGSTOP until the test resumes it.
// A failed driver switch is held inside its try of the new device: ALSA's
// default leads to a PulseAudio server that is the test's own socket, which
// takes the connection and answers nothing until the test closes it.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "JackRig.h"
#include "OscTestCodec.h"
#include "PrivateAlsaHome.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestLane.h"
#include "ToneProbe.h"

using namespace std::chrono_literals;
using osc_test::Msg;
using osc_test::Parsed;
using Clock = std::chrono::steady_clock;

namespace device_events_test {
namespace {

// ALSA's default is PulseAudio, at a server the test plays.
constexpr const char* kPulseRc = "pcm.!default { type pulse }\nctl.!default { type pulse }\n";

// A PulseAudio server that never answers. Every connection is closed at
// once (the client fails at once), except the first that comes once `hold`
// says so, which is kept open, the client waiting for its answer, until
// release().
class SilentPulse {
public:
    SilentPulse(const std::string& path, std::function<bool()> hold) : mPath(path), mHold(std::move(hold)) {
        mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mFd, 16) != 0) return;
        mThread = std::thread([this] { run(); });
    }
    ~SilentPulse() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        release();
        if (mFd >= 0) ::close(mFd);
        ::unlink(mPath.c_str());
    }
    std::string serverEnv() const { return "PULSE_SERVER=unix:" + mPath; }
    bool holding() const { return mHeld.load() >= 0; }
    void release() {
        const int fd = mHeld.exchange(-2);
        if (fd >= 0) ::close(fd);
    }

private:
    void run() {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int none = -1;
            if (mHold() && mHeld.compare_exchange_strong(none, c)) continue;
            ::close(c);
        }
    }

    std::string mPath;
    std::function<bool()> mHold;
    int mFd = -1;
    // -1 none yet, -2 released, else the connection held.
    std::atomic<int> mHeld{-1};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A UDP client whose every packet is kept, with when it came.
class Listener {
public:
    Listener() : mThread([this] { run(); }) {}
    ~Listener() {
        mStop = true;
        mThread.join();
    }
    void send(int port, const Msg& m) { mClient.send(port, m.bytes()); }
    // The first packet from index `from` on that the test accepts, with its index.
    std::optional<std::pair<size_t, Parsed>> waitFor(const std::function<bool(const Parsed&)>& test,
                                                     std::chrono::milliseconds timeout, size_t from = 0) {
        std::unique_lock<std::mutex> l(mMutex);
        std::optional<std::pair<size_t, Parsed>> found;
        mCv.wait_for(l, e2e::scaled(timeout), [&] {
            for (size_t k = from; k < mGot.size(); ++k)
                if (test(mGot[k].p)) {
                    found = std::make_pair(k, mGot[k].p);
                    return true;
                }
            return false;
        });
        return found;
    }
    // Sends and waits for the first packet at `address` that came after.
    std::optional<Parsed> ask(int port, const Msg& m, const std::string& address,
                              std::chrono::milliseconds timeout = 10s) {
        const size_t from = mark();
        send(port, m);
        auto r = waitFor([&](const Parsed& p) { return p.address == address; }, timeout, from);
        if (!r) return std::nullopt;
        return r->second;
    }
    Clock::time_point arrivedAt(size_t index) {
        std::lock_guard<std::mutex> l(mMutex);
        return mGot.at(index).at;
    }
    // Everything so far; a later waitAddress looks only past it.
    size_t mark() {
        std::lock_guard<std::mutex> l(mMutex);
        return mGot.size();
    }
    std::vector<Parsed> all() {
        std::lock_guard<std::mutex> l(mMutex);
        std::vector<Parsed> out;
        for (const Got& g : mGot) out.push_back(g.p);
        return out;
    }

private:
    void run() {
        while (!mStop)
            if (auto d = mClient.receive(20ms)) {
                std::lock_guard<std::mutex> l(mMutex);
                mGot.push_back({osc_test::parse(*d), Clock::now()});
                mCv.notify_all();
            }
    }
    struct Got {
        Parsed p;
        Clock::time_point at;
    };
    e2e::UdpClient mClient;
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<Got> mGot;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// One server on a private JACK server, a control client registered for the
// engine's notices and for node notifications, a second client that owns
// nodes and queues a command during the event, and one that only asks.
struct Stage {
    Stage(const std::string& jackd, const std::string& tag)
        : jack(jackd, 48000, 256, tag), home(kPulseRc), dir("events"),
          pulse(dir / "pulse.sock", [this] {
              // Armed by the main thread once the server runs, which also
              // orders the server's files before this thread reads them.
              return holdArmed.load(std::memory_order_acquire) &&
                     server.err().find("[device-setup] calling setAudioDeviceSetup") != std::string::npos;
          }) {}

    bool up() {
        if (!jack.started() || !jack.waitReady(20s)) return false;
        server.setHeadless(false);
        server.setEnvironment({jack.envEntry(), home.env(), pulse.serverEnv()});
        if (!server.start({"--audio-driver", "JACK"}, 30s)) return false;
        const int port = server.port();
        if (!control.ask(port, Msg("/corvantine/notify"), "/corvantine/notify.reply") ||
            !control.ask(port, Msg("/notify").i(1), "/done") || !owner.ask(port, Msg("/notify").i(1), "/done") ||
            !control.ask(port, Msg("/d_recv").b(e2e::stereoToneDefinition()), "/done"))
            return false;
        // A synth at the root, and a group holding another.
        owner.send(port, Msg("/s_new").s("device-tone").i(1000).i(0).i(0).s("amp").f(0.001f));
        owner.send(port, Msg("/g_new").i(2000).i(1).i(0));
        owner.send(port, Msg("/s_new").s("device-tone").i(2001).i(0).i(2000).s("amp").f(0.001f));
        return owner.ask(port, Msg("/sync").i(1), "/synced").has_value();
    }
    int port() const { return server.port(); }

    e2e::PrivateJackServer jack;
    e2e::PrivateHome home;
    e2e::TempDir dir;
    e2e::ServerProcess server;
    // Whether the next device open is held: only the failed switch's is.
    std::atomic<bool> holdArmed{false};
    SilentPulse pulse;
    Listener control, owner, asker;
};

constexpr const char* kLost = "audio device lost: rendering on a timer until it returns";
constexpr const char* kStalled = "audio device stalled: rendering on a timer until it calls again";

// Waits for the notice of a reopen's outcome on the control client; a
// failure's notice gives its reason.
bool reopenDone(Stage& s, bool success, size_t from, const char* reason = kLost) {
    return s.control
        .waitFor(
            [&](const Parsed& p) {
                return p.address == "/corvantine/devices/reopen.done" && p.tags == ",isfis" &&
                       p.i(0) == (success ? 1 : 0) && (success || p.s(4) == reason);
            },
            20s, from)
        .has_value();
}

struct Event {
    const char* name;
    // No block runs while it holds: another client's command waits.
    bool worldStopped;
    // Brings the event about; returns once it holds.
    std::function<void(Stage&)> begin;
    // Lets it end; returns once it has.
    std::function<void(Stage&)> end;
    // What the event told, once it has ended.
    std::function<void(Stage&)> check;
};

bool sawStateChange(Stage& s, const std::string& state, const std::string& reason) {
    for (const Parsed& p : s.control.all())
        if (p.address == "/corvantine/statechange" && p.args.size() >= 2 && p.s(0) == state &&
            (reason.empty() || p.s(1) == reason))
            return true;
    return false;
}

std::set<int32_t> endedNodes(Listener& l) {
    std::set<int32_t> ended;
    for (const Parsed& p : l.all())
        if (p.address == "/n_end" && !p.args.empty()) ended.insert(p.i(0));
    return ended;
}

const std::vector<Event>& events() {
    static const std::vector<Event> rows = {
        {"failed driver switch", true,
         [](Stage& s) {
             // Accepted at once; then held in its try of ALSA's device, the
             // audio stopped.
             s.holdArmed.store(true, std::memory_order_release);
             const auto accepted =
                 s.control.ask(s.port(), Msg("/corvantine/drivers/switch").s("ALSA"), "/corvantine/drivers/switch.reply");
             ASSERT_TRUE(accepted) << s.server.err();
             EXPECT_EQ(accepted->tags, ",i");
             EXPECT_EQ(accepted->i(0), 1);
             ASSERT_TRUE(e2e::eventually([&] { return s.pulse.holding(); }, 20s, 5ms)) << s.server.err();
         },
         [](Stage& s) {
             const size_t from = s.control.mark();
             s.pulse.release();
             const auto done = s.control.waitFor(
                 [](const Parsed& p) { return p.address == "/corvantine/drivers/switch.done"; }, 20s, from);
             ASSERT_TRUE(done) << s.server.err();
             EXPECT_EQ(done->second.tags, ",is");
             EXPECT_EQ(done->second.i(0), 0);
         },
         [](Stage& s) {
             // Gone back to JACK with the world as it was, and never said
             // otherwise.
             EXPECT_FALSE(sawStateChange(s, "restarting", "")) << s.server.err();
             EXPECT_TRUE(s.owner.ask(s.port(), Msg("/n_query").i(1000), "/n_info")) << s.server.err();
             EXPECT_TRUE(endedNodes(s.owner).empty());
         }},
        {"JACK gone", false,
         [](Stage& s) {
             const size_t from = s.control.mark();
             ASSERT_TRUE(s.jack.stop());
             ASSERT_TRUE(reopenDone(s, false, from)) << s.server.err();
         },
         [](Stage& s) {
             const size_t from = s.control.mark();
             ASSERT_TRUE(s.jack.restart());
             ASSERT_TRUE(reopenDone(s, true, from)) << s.server.err() << s.jack.logText();
         },
         [](Stage& s) {
             EXPECT_FALSE(sawStateChange(s, "restarting", "")) << s.server.err();
             EXPECT_TRUE(s.owner.ask(s.port(), Msg("/n_query").i(1000), "/n_info")) << s.server.err();
         }},
        {"JACK stalled", false,
         [](Stage& s) {
             // The JACK server stopped where it stands: the device stays open
             // and calls no more, and the world goes on on the timer.
             const size_t from = s.control.mark();
             s.jack.pause();
             ASSERT_TRUE(reopenDone(s, false, from, kStalled)) << s.server.err();
         },
         [](Stage& s) {
             const size_t from = s.control.mark();
             s.jack.resume();
             ASSERT_TRUE(reopenDone(s, true, from)) << s.server.err() << s.jack.logText();
         },
         [](Stage& s) {
             EXPECT_FALSE(sawStateChange(s, "restarting", "")) << s.server.err();
             EXPECT_TRUE(s.owner.ask(s.port(), Msg("/n_query").i(1000), "/n_info")) << s.server.err();
             EXPECT_TRUE(endedNodes(s.owner).empty());
         }},
        {"JACK back at another rate: a rebuild", false,
         [](Stage& s) {
             const size_t from = s.control.mark();
             ASSERT_TRUE(s.jack.stop());
             ASSERT_TRUE(reopenDone(s, false, from)) << s.server.err();
             // Started again at 44.1 kHz under a 48 kHz world: the world is
             // built again at the device's rate, while the questions come.
             ASSERT_TRUE(s.jack.restartAt(44100));
         },
         [](Stage& s) {
             ASSERT_TRUE(s.control.waitFor([](const Parsed& p) { return p.address == "/corvantine/setup"; }, 30s))
                 << s.server.err() << s.jack.logText();
         },
         [](Stage& s) {
             EXPECT_TRUE(sawStateChange(s, "restarting", "rate-change")) << s.server.err();
             EXPECT_TRUE(sawStateChange(s, "running", "rate-change")) << s.server.err();
             // Every "/notify" client is told each node of the old world ended.
             // The owner's "/n_end" left before the set-up the control client
             // waited for, but the owner's own listener reads them, and may
             // not have yet: its answer to a "/sync" comes after them.
             ASSERT_TRUE(s.owner.ask(s.port(), Msg("/sync").i(78), "/synced")) << s.server.err();
             for (Listener* l : {&s.control, &s.owner}) {
                 const std::set<int32_t> ended = endedNodes(*l);
                 for (int32_t node : {1000, 2000, 2001}) EXPECT_EQ(ended.count(node), 1u) << node << "\n" << s.server.err();
             }
             const auto gone = s.owner.ask(s.port(), Msg("/n_query").i(1000), "/fail");
             EXPECT_TRUE(gone) << "node 1000 outlived the rebuild\n" << s.server.err();
         }},
    };
    return rows;
}

TEST(DeviceEvents, QuestionsAreAnsweredDuringEachEventWhateverOtherClientsQueued) {
    const std::string jackd = e2e::findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    CORV_SKIP_WHEN_EMULATED("the events are paced by a real-time device");
    std::printf("[ figure ] | event | /status | /version | /sync | /corvantine/devices/current |\n");
    int n = 0;
    for (const Event& event : events()) {
        SCOPED_TRACE(event.name);
        Stage s(jackd, "ev" + std::to_string(++n));
        ASSERT_TRUE(s.up()) << s.server.err() << s.jack.logText();
        ASSERT_NO_FATAL_FAILURE(event.begin(s));
        // Another client's command that waits for the world, then this
        // client's questions behind it.
        s.owner.send(s.port(), Msg("/g_new").i(3000).i(1).i(0));
        s.owner.send(s.port(), Msg("/sync").i(77));
        const size_t from = s.asker.mark();
        const Clock::time_point asked = Clock::now();
        s.asker.send(s.port(), Msg("/status"));
        s.asker.send(s.port(), Msg("/version"));
        s.asker.send(s.port(), Msg("/sync").i(5));
        s.asker.send(s.port(), Msg("/corvantine/devices/current"));
        const char* replies[] = {"/status.reply", "/version.reply", "/synced", "/corvantine/devices/current.reply"};
        long long ms[4] = {-1, -1, -1, -1};
        for (int k = 0; k < 4; ++k) {
            const std::string address = replies[k];
            const auto r = s.asker.waitFor([&](const Parsed& p) { return p.address == address; }, 10s, from);
            // Answered while the event still holds: the test has not let it end.
            EXPECT_TRUE(r) << address << "\n" << s.server.err();
            if (r)
                ms[k] = std::chrono::duration_cast<std::chrono::milliseconds>(s.asker.arrivedAt(r->first) - asked).count();
        }
        std::printf("[ figure ] | %s | %lld ms | %lld ms | %lld ms | %lld ms |\n", event.name, ms[0], ms[1], ms[2], ms[3]);
        std::fflush(stdout);
        if (event.worldStopped) {
            // The other client's order is kept: its "/sync" waits with its "/g_new".
            for (const Parsed& p : s.owner.all())
                EXPECT_FALSE(p.address == "/synced" && p.i(0) == 77) << "answered before the command it follows ran";
        }
        ASSERT_NO_FATAL_FAILURE(event.end(s));
        // The command that waited ran, and the question behind it was
        // answered after it.
        EXPECT_TRUE(s.owner.waitFor([](const Parsed& p) { return p.address == "/synced" && p.i(0) == 77; }, 20s))
            << s.server.err();
        ASSERT_NO_FATAL_FAILURE(event.check(s));
        EXPECT_EQ(s.server.stop(), 0) << s.server.err();
    }
}

}  // namespace
}  // namespace device_events_test
