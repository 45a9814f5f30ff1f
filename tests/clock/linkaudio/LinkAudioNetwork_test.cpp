// Unity: alone — it moves the test thread into a private network namespace for the rest of the program, and starts the program again from /proc/self/exe as its publisher, which runs before any test once its variable is set
// Link Audio over real sockets in a private network namespace. The tap: a
// raw listener on the discovery group sees our ALIVE grow by exactly one
// `aep4` entry naming the socket Link Audio really sends from, our RESPONSE
// carry it too, and it vanish when Link Audio is off; the ids the tap learns
// are the ones on the wire. Two participants in two processes: a channel is
// listed, streamed with consecutive counts, unsubscribed at once by the stop
// request, and gone at once by the byes. And a peer written apart, in
// Python from the protocol alone, streaming with the layer both ways.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Eventually.h"
#include "LinkProbe.h"
#include "NetNamespace.h"
#include "ServerProcess.h"
#include "TestLane.h"
#include "clock/linkaudio/LinkAudio.h"
#include "clock/linkaudio/LinkAudioWire.h"

using namespace std::chrono_literals;
using namespace corvantine::linkaudio;

namespace link_audio_network_test {

namespace {

using e2e::Bytes;
using e2e::discoveryEntry;
using e2e::identOf;
using e2e::isDiscovery;
using e2e::ProbeSocket;

TEST(LinkAudioNetwork, TheTapAdvertisesTheAudioSocketInAliveAndResponseOnly) {
    CORV_SKIP_WHEN_EMULATED("Link discovery needs IP_MULTICAST_IF");
    CORV_ENTER_PRIVATE_NETWORK();
    ProbeSocket group(20808);
    group.joinDiscoveryGroup();
    corvantine::linkhost::HostLink link(120.0);
    LinkAudio audio(link);
    audio.setPeerName("Tapped");
    link.enable(true);

    // Link Audio off: the plain 107-byte ALIVE.
    const auto plain = group.next([](const Bytes& b) { return isDiscovery(b, 1); }, 2000ms);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 107u);
    EXPECT_FALSE(discoveryEntry(*plain, "aep4"));
    const Id node = identOf(*plain);

    audio.enableLinkAudio(true);
    const auto tapped = group.next([](const Bytes& b) { return isDiscovery(b, 1) && b.size() != 107; }, 2000ms);
    ASSERT_TRUE(tapped);
    ASSERT_EQ(tapped->size(), 121u);
    EXPECT_TRUE(std::equal(plain->begin(), plain->end(), tapped->begin()));
    const Bytes aep4(tapped->begin() + 107, tapped->end());
    ASSERT_EQ(Bytes(aep4.begin(), aep4.begin() + 8), (Bytes{'a', 'e', 'p', '4', 0, 0, 0, 6}));
    EXPECT_EQ(Bytes(aep4.begin() + 8, aep4.begin() + 12), (Bytes{127, 0, 0, 1}));
    const uint16_t audioPort = uint16_t(aep4[12] << 8 | aep4[13]);

    // The ids the tap learned are the ones in the header and `sess`.
    const auto sess = discoveryEntry(*tapped, "sess");
    ASSERT_TRUE(sess);
    Id session{};
    std::copy(sess->begin(), sess->end(), session.begin());
    EXPECT_EQ(link.hooks().peers.ownNodeId(), node);
    EXPECT_EQ(link.hooks().peers.ownSessionId(), session);
    EXPECT_EQ(link.captureAppSessionState().sessionId(), session);
    EXPECT_EQ(audio.captureAudioSessionState().sessionId(), session);

    // A fake peer of the same session with an audio endpoint: Link answers
    // its ALIVE with a RESPONSE that carries the entry too, and Link Audio
    // announces to it from the advertised socket.
    ProbeSocket fakeUnicast, fakeAudio;
    fakeUnicast.multicastFromLoopback();
    Bytes alive = *plain;
    for (int i = 12; i < 20; ++i) alive[std::size_t(i)] = 0xee;
    const Bytes fakeEntry = e2e::loopbackAudioEntry(fakeAudio.port());
    alive.insert(alive.end(), fakeEntry.begin(), fakeEntry.end());
    std::optional<Bytes> response;
    for (int i = 0; i < 20 && !response; ++i) {
        fakeUnicast.sendToDiscoveryGroup(alive);
        response = fakeUnicast.next([](const Bytes& b) { return isDiscovery(b, 2); }, 250ms);
    }
    ASSERT_TRUE(response);
    ASSERT_EQ(response->size(), 121u);
    EXPECT_EQ(Bytes(response->begin() + 107, response->end()), aep4);

    uint16_t from = 0;
    const auto ann = fakeAudio.next(
        [&](const Bytes& b) {
            fakeUnicast.sendToDiscoveryGroup(alive);  // stay in the session
            auto d = wire::parse(b.data(), b.size());
            return d && d->type == wire::Type::Announcement;
        },
        3000ms, &from);
    ASSERT_TRUE(ann);
    EXPECT_EQ(from, audioPort);
    const auto d = wire::parse(ann->data(), ann->size());
    EXPECT_EQ(d->sender, node);
    EXPECT_EQ(d->announcement.session, session);
    EXPECT_EQ(d->announcement.peerName, "Tapped");
    EXPECT_TRUE(d->announcement.ping);

    // Off again: the entry goes; BYEBYE stays the bare header.
    audio.enableLinkAudio(false);
    EXPECT_TRUE(group.next([&](const Bytes& b) { return isDiscovery(b, 1) && identOf(b) == node && b.size() == 107; },
                           2000ms));
    link.enable(false);
    const auto bye = group.next([](const Bytes& b) { return isDiscovery(b, 3); }, 2000ms);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->size(), 20u);
}

// --- two participants ---

// The publishing side, in a child process: reports on `report` whether its
// sink has a subscriber ('1'/'0'), destroys the sink on 'd', exits on 'x'.
[[noreturn]] void publisher(int commands, int report) {
    {
        corvantine::linkhost::HostLink link(120.0);
        LinkAudio audio(link);
        audio.setPeerName("Publisher");
        link.enable(true);
        audio.enableLinkAudio(true);
        std::optional<LinkAudioSink> sink;
        sink.emplace(audio, "Main", 1024);
        bool subscribed = false;
        int16_t value = 0;
        for (;;) {
            char c = 0;
            if (::read(commands, &c, 1) == 1) {
                if (c == 'd') sink.reset();
                if (c == 'x') break;
            }
            if (sink) {
                auto h = sink->retainBuffer();
                if (bool(h) != subscribed) {
                    subscribed = bool(h);
                    const char r = subscribed ? '1' : '0';
                    (void)::write(report, &r, 1);
                }
                if (h) {
                    for (std::size_t i = 0; i < 250; ++i) h.samples[i] = value++;
                    const auto state = audio.captureAudioSessionState();
                    h.commit(state, state.beatAtTime(link.now(), 4.0), 4.0, 125, 2, 48000);
                }
            }
            std::this_thread::sleep_for(2600us);
        }
    }
    ::_exit(0);
}

// The same program started as the publisher: it runs before the tests and
// never reaches them.
constexpr const char* kPublisherVariable = "CORV_LINKAUDIO_PUBLISHER";
[[maybe_unused]] const bool kRunAsPublisher = [] {
    const char* fds = std::getenv(kPublisherVariable);
    if (!fds) return false;
    int commands = -1, report = -1;
    if (std::sscanf(fds, "%d,%d", &commands, &report) != 2) ::_exit(126);
    publisher(commands, report);
}();

TEST(LinkAudioNetwork, TwoProcessesStreamAChannelAndEndItByStopAndByes) {
    CORV_SKIP_WHEN_EMULATED("Link discovery needs IP_MULTICAST_IF");
    CORV_ENTER_PRIVATE_NETWORK();
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fresh image rather than a fork of this one, so that no runtime
        // (a sanitizer's threads) is carried over.
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::fcntl(toChild[0], F_SETFL, O_NONBLOCK);
        const std::string fds = std::to_string(toChild[0]) + "," + std::to_string(fromChild[1]);
        ::setenv(kPublisherVariable, fds.c_str(), 1);
        char name[] = "publisher";
        char* argv[] = {name, nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    auto tell = [&](char c) { (void)::write(toChild[1], &c, 1); };
    auto report = [&](std::chrono::milliseconds limit) -> char {
        pollfd p{fromChild[0], POLLIN, 0};
        if (::poll(&p, 1, int(e2e::scaled(limit).count())) <= 0) return 0;
        char c = 0;
        return ::read(fromChild[0], &c, 1) == 1 ? c : 0;
    };
    struct Reap {
        pid_t pid;
        std::function<void(char)> tell;
        ~Reap() {
            tell('x');
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
    } reap{pid, tell};

    corvantine::linkhost::HostLink link(120.0);
    LinkAudio audio(link);
    audio.setPeerName("Listener");
    std::atomic<int> changes{0};
    audio.setChannelsChangedCallback([&] { ++changes; });
    link.enable(true);
    audio.enableLinkAudio(true);

    std::optional<Channel> main;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            for (const Channel& c : audio.channels())
                if (c.peerName == "Publisher" && c.name == "Main") main = c;
            return main.has_value();
        },
        5000ms, 5ms));
    // The callback runs on the network thread after the table has changed.
    EXPECT_TRUE(e2e::eventually([&] { return changes.load() > 0; }, 2000ms, 5ms));
    EXPECT_EQ(audio.channels().size(), 1u);

    std::mutex m;
    std::vector<BufferInfo> infos;
    std::vector<int16_t> firstSamples;
    std::optional<LinkAudioSource> source;
    source.emplace(audio, main->id, [&](const LinkAudioSource::BufferHandle& h) {
        std::lock_guard<std::mutex> lk(m);
        if (infos.empty()) firstSamples.assign(h.samples, h.samples + h.info.numFrames * h.info.numChannels);
        infos.push_back(h.info);
    });
    EXPECT_EQ(report(3000ms), '1');
    ASSERT_TRUE(e2e::eventually(
        [&] {
            std::lock_guard<std::mutex> lk(m);
            return infos.size() >= 100;
        },
        5000ms, 5ms));
    {
        std::lock_guard<std::mutex> lk(m);
        for (std::size_t i = 1; i < infos.size(); ++i) ASSERT_EQ(infos[i].count, infos[i - 1].count + 1) << i;
        const BufferInfo& last = infos.back();
        EXPECT_EQ(last.numChannels, 2u);
        EXPECT_EQ(last.numFrames, 125u);
        EXPECT_EQ(last.sampleRate, 48000u);
        EXPECT_NEAR(last.tempo, 120.0, 1e-9);
        // The samples arrive as they were written: a running count.
        for (std::size_t i = 1; i < firstSamples.size(); ++i)
            EXPECT_EQ(int16_t(firstSamples[i] - firstSamples[i - 1]), 1);
        // Both nodes are in one session, so the chunk has a place here.
        const auto state = link.captureAppSessionState();
        EXPECT_EQ(last.sessionId, state.sessionId());
        const auto begin = last.beginBeats(state, 4.0);
        ASSERT_TRUE(begin);
        EXPECT_NEAR(*begin, state.beatAtTime(link.now(), 4.0), 0.5);
    }

    // The stop request ends the subscription, before its 5 s: the report
    // waits 3 s at most.
    source.reset();
    EXPECT_EQ(report(3000ms), '0');

    // The byes take the channel away before it would expire.
    tell('d');
    EXPECT_TRUE(e2e::eventually([&] { return audio.channels().empty(); }, 3000ms, 5ms));
}

}  // namespace

namespace {

// A peer written apart from the layer, from the protocol alone. It joins
// this node by its id and leaves any other Link session it may hear alone,
// and says what it saw, so that a run that fails shows how far it came.
TEST(LinkAudioNetwork, AnIndependentScriptPeerStreamsBothWays) {
    CORV_SKIP_WHEN_EMULATED("Link discovery needs IP_MULTICAST_IF");
    CORV_ENTER_PRIVATE_NETWORK();
    const std::string python = "/usr/bin/python3";
    ASSERT_EQ(access(python.c_str(), X_OK), 0) << "python3 is installed by scripts/install-deps.sh";
    corvantine::linkhost::HostLink link(120.0);
    LinkAudio audio(link);
    audio.setPeerName("Node");
    link.enable(true);
    audio.enableLinkAudio(true);
    LinkAudioSink sink(audio, "Main", 1024);

    // The audio side: 125 stereo frames a block, both channels a running
    // count, beats advancing by the frames sent. Every few blocks a refused
    // commit comes first: it must send nothing, or the script sees the
    // count jump.
    struct Bad {
        std::size_t frames, channels;
        uint32_t rate;
    };
    const Bad bad[] = {{125, 0, 48000}, {125, 3, 48000}, {0, 2, 48000}, {513, 2, 48000}, {125, 2, 0}};
    std::atomic<int> refusedCommitsAccepted{0};
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        int16_t value = 0;
        std::optional<double> firstBeat;
        uint64_t frames = 0;
        for (std::size_t block = 0; !stop.load(); ++block) {
            auto h = sink.retainBuffer();
            if (h && block % 7 == 3) {
                const Bad& b = bad[(block / 7) % std::size(bad)];
                if (h.commit(audio.captureAudioSessionState(), 0.0, 4.0, b.frames, b.channels, b.rate))
                    ++refusedCommitsAccepted;
                if (h.commit(audio.captureAudioSessionState(), 0.0, 4.0, 125, 2, 48000)) ++refusedCommitsAccepted;
                h = sink.retainBuffer();
            }
            if (h) {
                const auto state = audio.captureAudioSessionState();
                if (!firstBeat) firstBeat = state.beatAtTime(link.now(), 4.0);
                for (std::size_t i = 0; i < 125; ++i, ++value) h.samples[2 * i] = h.samples[2 * i + 1] = value;
                h.commit(state, *firstBeat + double(frames) / 48000.0 * state.tempo() / 60.0, 4.0, 125, 2, 48000);
                frames += 125;
            }
            std::this_thread::sleep_for(2600us);
        }
    });

    std::mutex m;
    std::vector<BufferInfo> infos;
    std::vector<int16_t> samples;
    std::optional<LinkAudioSource> source;
    std::thread subscriber([&] {
        while (!stop.load() && !source) {
            for (const Channel& c : audio.channels())
                if (c.peerName == "Script" && c.name == "Tone")
                    source.emplace(audio, c.id, [&](const LinkAudioSource::BufferHandle& h) {
                        std::lock_guard<std::mutex> lk(m);
                        infos.push_back(h.info);
                        samples.insert(samples.end(), h.samples, h.samples + h.info.numFrames * h.info.numChannels);
                    });
            std::this_thread::sleep_for(5ms);
        }
    });

    // This node's id, as its first ALIVE carries it.
    Id node{};
    ASSERT_TRUE(e2e::eventually(
        [&] {
            node = link.hooks().peers.ownNodeId();
            return node != Id{};
        },
        5000ms, 5ms));
    const e2e::RunResult run = e2e::runToExit({std::string(CORV_SOURCE_DIR) + "/tests/tools/linkaudio_script_peer.py",
                                               "--subscribe", "Main", "--node", hexId(node)},
                                              e2e::scaled(30000ms), python);
    // The script's byes took its channel away before it left the session.
    EXPECT_TRUE(audio.channels().empty()) << run.out << run.err;
    stop.store(true);
    feeder.join();
    subscriber.join();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("ok ", 0), 0u) << run.out;
    EXPECT_EQ(refusedCommitsAccepted.load(), 0) << "a refused or spent handle committed";

    source.reset();
    std::lock_guard<std::mutex> lk(m);
    ASSERT_GE(infos.size(), 50u);
    const auto state = link.captureAppSessionState();
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const BufferInfo& b = infos[i];
        EXPECT_EQ(b.numChannels, 1u);
        EXPECT_EQ(b.numFrames, 251u);
        EXPECT_EQ(b.sampleRate, 48000u);
        EXPECT_DOUBLE_EQ(b.tempo, 120.0);
        if (i > 0) {
            EXPECT_EQ(b.count, infos[i - 1].count + 1);
        }
        EXPECT_TRUE(b.beginBeats(state, 4.0)) << "the script's buffers are of this session";
    }
    for (std::size_t i = 1; i < samples.size(); ++i) ASSERT_EQ(samples[i], int16_t((samples[i - 1] + 1) & 0x7fff)) << i;
}

}  // namespace

}  // namespace link_audio_network_test
