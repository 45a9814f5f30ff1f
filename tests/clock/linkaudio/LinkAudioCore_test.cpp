// The Link Audio state machine on a fake clock, with one peer on the
// loopback gateway: announcement rounds, the channel table and who may
// change it, subscriptions and their lifetimes, streaming to the requester,
// sources, and identity changes; then where buffers sit in beats and how a
// sink's commits are cut into chunks.

#include <gtest/gtest.h>

#include <ableton/link/Timeline.hpp>

#include <cmath>

#include "clock/linkaudio/LinkAudioBeats.h"
#include "clock/linkaudio/LinkAudioChunker.h"
#include "clock/linkaudio/LinkAudioCore.h"
#include "clock/linkaudio/LinkAudioSinkBuffers.h"

namespace link_audio_core_test {

namespace {

using namespace corvantine::linkaudio;
using namespace std::chrono_literals;
using wire::Bytes;

constexpr uint32_t kLo = 0x7f000001;
const Id kSelf = {1, 1, 1, 1, 1, 1, 1, 1};
const Id kPeer = {2, 2, 2, 2, 2, 2, 2, 2};
const Id kStranger = {3, 3, 3, 3, 3, 3, 3, 3};
const Id kSession = {9, 9, 9, 9, 9, 9, 9, 9};
const Id kOtherSession = {8, 8, 8, 8, 8, 8, 8, 8};
const Id kPeerChannel = {0xc1, 0, 0, 0, 0, 0, 0, 1};
const Id kSinkId = {0xa1, 0, 0, 0, 0, 0, 0, 1};
const Endpoint kPeerAudio{kLo, 5000};

struct Sent {
    uint32_t gateway;
    Endpoint to;
    wire::Datagram d;
};

struct CoreTest : ::testing::Test {
    std::vector<Sent> sent;
    std::vector<Bytes> raw;
    Core core{[this](uint32_t g, const Endpoint& to, const Bytes& b) {
        auto d = wire::parse(b.data(), b.size());
        ASSERT_TRUE(d) << "sent a datagram the parser refuses";
        sent.push_back({g, to, *d});
        raw.push_back(b);
    }};
    TimePoint t0 = TimePoint{} + 1000s;

    void SetUp() override {
        core.setIdentity(kSelf, kSession);
        core.setGateways({kLo});
        core.setSessionPeers({{kPeer, kLo, kPeerAudio}});
    }
    std::vector<Sent> take(wire::Type type) {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.d.type == type) out.push_back(s);
        sent.clear();
        return out;
    }
    void deliver(const Bytes& b, TimePoint at, Endpoint from = kPeerAudio) {
        core.receive(kLo, from, b.data(), b.size(), at);
    }
    void announce(TimePoint at, const std::string& name = "Main", const Id& session = kSession,
                  const Id& sender = kPeer, Endpoint from = kPeerAudio) {
        wire::Announcement a;
        a.session = session;
        a.peerName = "Other";
        a.channels = {{name, kPeerChannel}};
        for (const Bytes& b : wire::encodeAnnouncement(sender, a)) deliver(b, at, from);
    }
    std::vector<std::string> visible() const {
        std::vector<std::string> out;
        for (const Channel& c : core.channels()) out.push_back(c.peerName + "/" + c.name);
        return out;
    }
};

TEST_F(CoreTest, AnnouncesEveryQuarterSecondWithAPingAndAnswersPings) {
    const struct {
        std::chrono::milliseconds at;
        std::size_t rounds;
    } ticks[] = {{0ms, 1}, {49ms, 0}, {100ms, 0}, {249ms, 0}, {250ms, 1}, {260ms, 0}, {510ms, 1}};
    for (const auto& t : ticks) {
        core.tick(t0 + t.at);
        const auto a = take(wire::Type::Announcement);
        ASSERT_EQ(a.size(), t.rounds) << t.at.count();
        if (a.empty()) continue;
        EXPECT_EQ(a[0].to, kPeerAudio);
        EXPECT_EQ(a[0].d.sender, kSelf);
        EXPECT_EQ(a[0].d.announcement.session, kSession);
        EXPECT_EQ(a[0].d.announcement.peerName, "Corvantine");
        EXPECT_TRUE(a[0].d.announcement.ping);
    }
    // A ping is answered even from an endpoint that is not a receiver.
    wire::Announcement a;
    a.session = kSession;
    a.ping = 77;
    deliver(wire::encodeAnnouncement(kStranger, a)[0], t0, Endpoint{kLo, 6000});
    const auto pongs = take(wire::Type::Pong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].to, (Endpoint{kLo, 6000}));
    EXPECT_EQ(pongs[0].d.ping, 77);
    // Nobody to announce to: nothing goes out.
    core.setSessionPeers({{kPeer, kLo, std::nullopt}});
    core.tick(t0 + 1s);
    EXPECT_TRUE(sent.empty());
}

TEST_F(CoreTest, ChannelTableKeepsOnlyWhatTheOwnerAnnouncesAndExpires) {
    // Refused: a stranger's endpoint, and the peer's endpoint with another ident.
    announce(t0, "Main", kSession, kStranger, Endpoint{kLo, 6000});
    announce(t0, "Main", kSession, kStranger);
    EXPECT_TRUE(visible().empty());
    announce(t0);
    EXPECT_EQ(visible(), std::vector<std::string>{"Other/Main"});
    EXPECT_TRUE(core.takeChannelsDirty());
    // Renames show; another session's channels are kept but hidden.
    announce(t0, "Renamed");
    EXPECT_EQ(visible(), std::vector<std::string>{"Other/Renamed"});
    announce(t0, "Renamed", kOtherSession);
    EXPECT_TRUE(visible().empty());
    announce(t0, "Renamed");
    // Expiry: 5 s after the last announcement, pruned with 1 s of slack.
    core.tick(t0 + 5500ms);
    EXPECT_EQ(visible().size(), 1u);
    core.tick(t0 + 6s);
    EXPECT_TRUE(visible().empty());

    // Byes act at once, but only from the owner.
    announce(t0 + 7s);
    deliver(wire::encodeByes(kStranger, {kPeerChannel})[0], t0 + 7s, Endpoint{kLo, 6000});
    deliver(wire::encodeByes(kStranger, {kPeerChannel})[0], t0 + 7s);
    EXPECT_EQ(visible().size(), 1u);
    deliver(wire::encodeByes(kPeer, {kPeerChannel})[0], t0 + 7s);
    EXPECT_TRUE(visible().empty());

    // A peer that leaves the session, or stops advertising its endpoint,
    // takes its channels and its receiver with it.
    announce(t0 + 8s);
    core.setSessionPeers({});
    EXPECT_TRUE(visible().empty());
    sent.clear();
    core.tick(t0 + 9s);
    EXPECT_TRUE(take(wire::Type::Announcement).empty());
    core.setSessionPeers({{kPeer, kLo, kPeerAudio}});
    announce(t0 + 9s);
    EXPECT_EQ(visible().size(), 1u);
    core.setSessionPeers({{kPeer, kLo, std::nullopt}});
    core.tick(t0 + 10s);
    EXPECT_TRUE(take(wire::Type::Announcement).empty());
}

struct SinkFixture : CoreTest {
    SinkBuffers buffers{1024};
    std::atomic<bool> subscribed{false};
    void SetUp() override {
        CoreTest::SetUp();
        core.addSink(kSinkId, "Out", &buffers, &subscribed);
    }
    void request(TimePoint at, bool stop = false, const Id& sender = kPeer, Endpoint from = kPeerAudio) {
        deliver(stop ? wire::encodeStopRequest(sender, kSinkId) : wire::encodeRequest(sender, kSinkId), at, from);
    }
    void commit(std::size_t frames, double beat, double bpm = 120.0) {
        int16_t* p = nullptr;
        std::size_t cap = 0;
        const int slot = buffers.retain(p, cap);
        ASSERT_GE(slot, 0);
        for (std::size_t i = 0; i < frames * 2; ++i) p[i] = int16_t(i);
        buffers.commit(slot, CommittedBuffer{frames, 2, 48000, beat, bpm, kSession});
    }
};

TEST_F(SinkFixture, SubscriptionsLiveByRequestsAndEndAtOnceOnStop) {
    // The own sink is announced, and never listed as a peer's channel.
    core.tick(t0);
    const auto a = take(wire::Type::Announcement);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].d.announcement.channels, (std::vector<wire::ChannelEntry>{{"Out", kSinkId}}));
    EXPECT_TRUE(visible().empty());

    request(t0, false, kStranger, Endpoint{kLo, 6000});
    EXPECT_FALSE(subscribed);
    request(t0);
    EXPECT_TRUE(subscribed);
    // Renewed at 4 s: still there at 9.9 s, gone by 10 s (TTL 5 s + 1 s slack).
    request(t0 + 4s);
    core.tick(t0 + 9900ms);
    EXPECT_TRUE(subscribed);
    core.tick(t0 + 10s);
    EXPECT_FALSE(subscribed);
    // A stop from someone else is ignored; the requester's own acts at once.
    request(t0 + 11s);
    request(t0 + 11s, true, kStranger, Endpoint{kLo, 6000});
    EXPECT_TRUE(subscribed);
    request(t0 + 11s, true);
    EXPECT_FALSE(subscribed);
    EXPECT_EQ(core.numRequesters(kSinkId), 0u);

    // Removing the sink says goodbye to every receiver at once.
    core.removeSink(kSinkId);
    const auto byes = take(wire::Type::Byes);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].d.byes, std::vector<Id>{kSinkId});
}

TEST_F(SinkFixture, StreamsToTheRequesterLookedUpAtSendTime) {
    request(t0);
    // The requester has not announced yet: nowhere to send.
    commit(125, 0.0);
    core.pumpSinks();
    EXPECT_TRUE(take(wire::Type::Audio).empty());
    // Its announcement arrives; the record is not renewed, yet it is reached.
    announce(t0);
    commit(300, 125.0 / 48000 * 2);
    core.pumpSinks();
    auto audio = take(wire::Type::Audio);
    ASSERT_EQ(audio.size(), 2u);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const wire::Audio& a = audio[i].d.audio;
        EXPECT_EQ(audio[i].to, kPeerAudio);
        EXPECT_EQ(a.channel, kSinkId);
        EXPECT_EQ(a.session, kSession);
        ASSERT_EQ(a.numChunks, 1u);
        EXPECT_EQ(a.chunks[0].frames, 125u);
        EXPECT_EQ(a.chunks[0].tempo, 500000);
        EXPECT_EQ(raw[i].size(), 574u);
    }
    // Counts go on from the unsent first datagram; the second continues the first.
    EXPECT_EQ(audio[0].d.audio.chunks[0].count + 1, audio[1].d.audio.chunks[0].count);
    EXPECT_NEAR(double(audio[1].d.audio.chunks[0].beat - audio[0].d.audio.chunks[0].beat), 125.0 / 48000 * 2 * 1e6, 1.0);
    // The 50 frames left wait for the next commit, which completes them.
    commit(75, (300.0 + 125.0) / 48000 * 2);
    core.pumpSinks();
    audio = take(wire::Type::Audio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].d.audio.numChunks, 1u);
    // Once nobody listens, committed buffers are dropped unsent.
    request(t0, true);
    commit(125, 0.0);
    core.pumpSinks();
    EXPECT_TRUE(take(wire::Type::Audio).empty());
}

// A commit whose tempo or beat no 64-bit wire field holds (the rounding of
// such a value has no defined result: a tempo of 0 went out as INT64_MIN
// microseconds per beat) is refused at once and sends nothing; values just
// inside the fields go out as datagrams that parse.
TEST_F(SinkFixture, ACommitTheWireCannotCarryIsRefused) {
    request(t0);
    announce(t0);
    const struct {
        CommittedBuffer meta;
        bool sent;
    } cases[] = {
        {{125, 2, 48000, 0.0, 0.0, kSession}, false},
        {{125, 2, 48000, -9.3e12, 0.0, kSession}, false},
        {{125, 2, 48000, 0.0, -120.0, kSession}, false},
        {{125, 2, 48000, 0.0, NAN, kSession}, false},
        {{125, 2, 48000, 0.0, INFINITY, kSession}, false},
        {{125, 2, 48000, 0.0, 1e-300, kSession}, false},  // microseconds per beat past 2^63
        {{125, 2, 48000, 0.0, 1.3e8, kSession}, false},   // less than half a microsecond per beat
        {{125, 2, 48000, NAN, 120.0, kSession}, false},
        {{125, 2, 48000, 9.3e12, 120.0, kSession}, false},
        {{125, 2, 48000, 9.2e12 - 0.01, 999.0, kSession}, false},  // its end lies past the field
        {{0, 2, 48000, 0.0, 120.0, kSession}, false},
        {{125, 0, 48000, 0.0, 120.0, kSession}, false},
        {{125, 3, 48000, 0.0, 120.0, kSession}, false},
        {{125, 2, 0, 0.0, 120.0, kSession}, false},
        {{513, 2, 48000, 0.0, 120.0, kSession}, false},  // more than the buffer holds
        {{125, 2, 48000, -9.1e12, 120.0, kSession}, true},
        {{125, 2, 48000, 0.0, 1.1e8, kSession}, true},
        {{125, 2, 48000, 0.0, 1e-11, kSession}, true},
        {{125, 2, 48000, 1.5, 120.0, kSession}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.meta.numFrames << " frames, " << int(c.meta.numChannels)
                                          << " channels, " << c.meta.sampleRate << " Hz, beat " << c.meta.wireBeat
                                          << ", " << c.meta.bpm << " bpm");
        int16_t* p = nullptr;
        std::size_t cap = 0;
        const int slot = buffers.retain(p, cap);
        ASSERT_GE(slot, 0) << "a refused buffer is given back";
        EXPECT_EQ(buffers.commit(slot, c.meta), c.sent);
        core.pumpSinks();
        // A full datagram leaves at once; the fixture's sender checks that it parses.
        const auto audio = take(wire::Type::Audio);
        ASSERT_EQ(audio.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(audio[0].d.audio.chunks[0].beat, std::llround(c.meta.wireBeat * 1e6));
        }
    }
}

struct SourceTest : CoreTest {
    std::shared_ptr<LinkAudioSource::Impl> impl;  // never dereferenced by the core
};

TEST_F(SourceTest, SourcesRequestRenewStopAndReceiveOnlyFromTheOwner) {
    // Asked before the channel is known: lost; asked again once it shows up.
    core.addSource(impl, kPeerChannel, t0);
    EXPECT_TRUE(take(wire::Type::Request).empty());
    announce(t0 + 100ms);
    // The owner has not heard from us since it began announcing: our
    // announcement goes ahead of the request, so it knows where to send.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].d.type, wire::Type::Announcement);
    EXPECT_EQ(sent[0].to, kPeerAudio);
    auto req = take(wire::Type::Request);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].to, kPeerAudio);
    EXPECT_EQ(req[0].d.channelId, kPeerChannel);
    EXPECT_EQ(req[0].d.ttl, 5);
    // The first request is repeated after a quarter second, then renewed
    // every second, well within the five-second lifetime; a round announced
    // in between leaves nothing owed.
    const struct {
        std::chrono::milliseconds at;
        std::size_t requests;
    } renewals[] = {{340ms, 0}, {350ms, 1}, {1340ms, 0}, {1350ms, 1}};
    for (const auto& r : renewals) {
        core.tick(t0 + r.at);
        EXPECT_EQ(take(wire::Type::Request).size(), r.requests) << r.at.count();
    }
    core.removeSource(impl.get());
    sent.clear();
    core.addSource(impl, kPeerChannel, t0 + 1400ms);
    ASSERT_EQ(sent.size(), 1u) << "announced already: the request goes alone";
    EXPECT_EQ(sent[0].d.type, wire::Type::Request);

    const wire::Chunk chunks[] = {{5, 2, 1500000, 500000}, {6, 1, 1520833, 400000}};
    const int16_t pcm[] = {1, -1, 2, -2, 3, -3};
    const Bytes audio = wire::encodeAudio(kPeer, kPeerChannel, kSession, chunks, 2, 48000, 2, pcm);
    deliver(audio, t0 + 1200ms, Endpoint{kLo, 6000});
    const Bytes forged = wire::encodeAudio(kStranger, kPeerChannel, kSession, chunks, 2, 48000, 2, pcm);
    deliver(forged, t0 + 1200ms);
    EXPECT_TRUE(core.takeDeliveries().empty());
    deliver(audio, t0 + 1200ms);
    const auto got = core.takeDeliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].info.count, 5u);
    EXPECT_EQ(got[0].info.numFrames, 2u);
    EXPECT_DOUBLE_EQ(got[0].info.sessionBeatTime, 1.5);
    EXPECT_DOUBLE_EQ(got[0].info.tempo, 120.0);
    EXPECT_EQ(got[0].samples, (std::vector<int16_t>{1, -1, 2, -2}));
    EXPECT_EQ(got[1].info.count, 6u);
    EXPECT_DOUBLE_EQ(got[1].info.tempo, 150.0);
    EXPECT_EQ(got[1].samples, (std::vector<int16_t>{3, -3}));
    EXPECT_GE(core.droppedDatagrams(), 2u);

    core.removeSource(impl.get());
    const auto stop = take(wire::Type::StopRequest);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].d.ttl, 0);
    deliver(audio, t0 + 1300ms);
    EXPECT_TRUE(core.takeDeliveries().empty());
}

// Two networks on one cable: one gateway hears the peer from two of its
// own gateways. Each endpoint is a receiver; the peer announces from both
// and streams from the one it chose, and either is heard as the owner.
TEST_F(SourceTest, APeerHeardFromTwoOfItsGatewaysIsAReceiverAtBothAndHeardFromEither) {
    const Endpoint second{0x0a440001, 5001};
    core.setSessionPeers({{kPeer, kLo, kPeerAudio}, {kPeer, kLo, second}});
    core.tick(t0);
    std::vector<Endpoint> to;
    for (const Sent& a : take(wire::Type::Announcement)) to.push_back(a.to);
    EXPECT_EQ(to, (std::vector<Endpoint>{kPeerAudio, second}));
    announce(t0, "Main", kSession, kPeer, second);
    announce(t0, "Main", kSession, kPeer, kPeerAudio);
    core.addSource(impl, kPeerChannel, t0);
    const auto req = take(wire::Type::Request);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].to, second) << "asked where the peer was first heard";

    const wire::Chunk chunk[] = {{1, 1, 0, 500000}};
    const int16_t pcm[] = {7, -7};
    const Bytes audio = wire::encodeAudio(kPeer, kPeerChannel, kSession, chunk, 1, 48000, 2, pcm);
    const struct {
        Endpoint from;
        std::size_t delivered;
    } senders[] = {{kPeerAudio, 1}, {second, 1}, {Endpoint{kLo, 6000}, 0}};
    for (const auto& c : senders) {
        deliver(audio, t0, c.from);
        EXPECT_EQ(core.takeDeliveries().size(), c.delivered) << c.from.address << ":" << c.from.port;
    }
    // Its byes count from either of its endpoints too.
    deliver(wire::encodeByes(kPeer, {kPeerChannel})[0], t0, second);
    EXPECT_TRUE(visible().empty());
}

TEST_F(CoreTest, IdentityChangesReachEveryHeaderAndTheVisibleList) {
    announce(t0);
    EXPECT_EQ(visible().size(), 1u);
    const Id reset = {7, 7, 7, 7, 7, 7, 7, 7};
    core.setIdentity(reset, kOtherSession);
    core.tick(t0);
    const auto a = take(wire::Type::Announcement);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].d.sender, reset);
    EXPECT_EQ(a[0].d.announcement.session, kOtherSession);
    // The peer's channel belongs to the session this node left.
    EXPECT_TRUE(visible().empty());
    // Datagrams carrying our own ident are ignored.
    wire::Announcement own;
    own.session = kOtherSession;
    own.channels = {{"Echo", kPeerChannel}};
    deliver(wire::encodeAnnouncement(reset, own)[0], t0);
    EXPECT_TRUE(visible().empty());
}

TEST(LinkAudioSinkBuffers, LendsOneAtATimeQueuesInOrderAndGrowsOnTheNetworkSide) {
    SinkBuffers b(256);
    int16_t* p = nullptr;
    std::size_t cap = 0;
    const int first = b.retain(p, cap);
    ASSERT_GE(first, 0);
    EXPECT_EQ(cap, 256u);
    int16_t* q = nullptr;
    EXPECT_LT(b.retain(q, cap), 0) << "only one buffer is lent at a time";
    p[0] = 11;
    b.commit(first, CommittedBuffer{1, 1, 48000, 1.0, 120, kSession});
    const int second = b.retain(p, cap);
    ASSERT_GE(second, 0);
    p[0] = 22;
    b.commit(second, CommittedBuffer{1, 1, 48000, 2.0, 120, kSession});
    // Given back without commit: never queued.
    b.release(b.retain(p, cap));

    std::vector<int16_t> out;
    CommittedBuffer meta;
    ASSERT_TRUE(b.pop(out, meta));
    EXPECT_EQ(out, std::vector<int16_t>{11});
    EXPECT_EQ(meta.wireBeat, 1.0);
    ASSERT_TRUE(b.pop(out, meta));
    EXPECT_EQ(out, std::vector<int16_t>{22});
    EXPECT_FALSE(b.pop(out, meta));

    // Every slot queued: nothing to lend until the network side drains.
    for (std::size_t i = 0; i < SinkBuffers::kSlots; ++i) b.commit(b.retain(p, cap), CommittedBuffer{1, 1, 48000, 0, 120, {}});
    EXPECT_LT(b.retain(p, cap), 0);
    b.discardQueued();
    EXPECT_FALSE(b.pop(out, meta));

    // A larger capacity takes effect once the network side has grown the slots.
    b.request(1024);
    b.request(512);
    EXPECT_EQ(b.capacity(), 256u);
    b.grow();
    EXPECT_EQ(b.capacity(), 1024u);
    ASSERT_GE(b.retain(p, cap), 0);
    EXPECT_EQ(cap, 1024u);
}

// --- beats ---

corvantine::linkhost::SessionState stateWith(double bpm, double beatOrigin, int64_t timeOrigin, const Id& session) {
    using namespace ableton::link;
    ApiState api{Timeline{Tempo(bpm), Beats(beatOrigin), std::chrono::microseconds(timeOrigin)}, {}};
    return corvantine::linkhost::SessionState(api, false, session);
}

TEST(LinkAudioBeats, WireBeatIsTheSessionBeatForEveryQuantum) {
    const struct {
        double bpm, beatOrigin;
    } rows[] = {{120, 0}, {120, 3.3}, {97.5, -6.75}, {20, 1e4 + 0.5}, {999, 2.0}};
    for (const auto& r : rows) {
        const auto s = stateWith(r.bpm, r.beatOrigin, 5'000'000, kSession);
        const std::chrono::microseconds t(7'654'321);
        // The session beat at t: beats since the timeline's time origin, at
        // the whole microseconds per beat Link keeps the tempo in.
        const double session = (7'654'321 - 5'000'000) / double(std::llround(60e6 / r.bpm));
        for (double q : {1.0, 3.0, 4.0, 7.0}) {
            const double local = s.beatAtTime(t, q);
            const double w = wireBeat(local, s.beatOrigin(), q);
            EXPECT_NEAR(w, session, 2e-6) << r.bpm << " " << r.beatOrigin << " q=" << q;
            EXPECT_NEAR(std::remainder(local - w, q), 0.0, 1e-9);
            // Back on the same timeline it is the beat it was sent at.
            BufferInfo info;
            info.sessionBeatTime = w;
            info.sessionId = kSession;
            info.numFrames = 480;
            info.sampleRate = 48000;
            info.tempo = r.bpm;
            EXPECT_NEAR(*info.beginBeats(s, q), local, 1e-9);
            EXPECT_NEAR(*info.endBeats(s, q) - *info.beginBeats(s, q), 0.01 * r.bpm / 60.0, 1e-12);
        }
    }
    // On another peer's timeline the phase holds for the quantum.
    const auto other = stateWith(120, 13.1, 5'000'000, kSession);
    BufferInfo info;
    info.sessionBeatTime = 2.25;
    info.sessionId = kSession;
    EXPECT_NEAR(std::remainder(*info.beginBeats(other, 4.0) - 2.25, 4.0), 0.0, 1e-12);
    // Another session's buffer has no place.
    EXPECT_FALSE(info.beginBeats(stateWith(120, 0, 0, kOtherSession), 4.0));
    EXPECT_FALSE(info.endBeats(stateWith(120, 0, 0, kOtherSession), 4.0));
    // The offset's edge: b − q/2 ≤ k·q < b + q/2.
    EXPECT_EQ(beatOffset(2.0, 4.0), 0.0);
    EXPECT_EQ(beatOffset(-2.0, 4.0), -4.0);
    EXPECT_EQ(beatOffset(6.0, 4.0), 4.0);
    EXPECT_EQ(beatOffset(3.3, 0.0), 3.3);
    EXPECT_EQ(tempoToMicrosPerBeat(120.0), 500000);
    EXPECT_EQ(tempoToMicrosPerBeat(999.0), 60060);
}

TEST(LinkAudioChunker, ChunksFollowTempoAndBeatContinuity) {
    constexpr double kFrame = 2.0 / 48000;  // beats per frame at 120 bpm
    struct Commit {
        std::size_t frames;
        double beat, bpm;
    };
    struct Row {
        const char* what;
        std::vector<Commit> commits;
        // Per datagram, the frames of each chunk.
        std::vector<std::vector<uint16_t>> datagrams;
    };
    const std::vector<Row> rows = {
        {"continuous commits fill datagrams", {{100, 0, 120}, {100, 100 * kFrame, 120}, {50, 200 * kFrame, 120}},
         {{125}, {125}}},
        {"a beat half a frame off still continues", {{100, 0, 120}, {25, 100.5 * kFrame, 120}}, {{125}}},
        {"a beat jump starts a chunk", {{100, 0, 120}, {25, 300 * kFrame, 120}}, {{100, 25}}},
        {"a tempo change starts a chunk", {{100, 0, 120}, {25, 100 * kFrame, 121}}, {{100, 25}}},
        {"one commit over three datagrams", {{375, 4, 120}}, {{125}, {125}, {125}}},
    };
    for (const Row& r : rows) {
        Chunker c;
        std::vector<wire::Datagram> out;
        const std::vector<int16_t> pcm(2 * 400, 3);
        for (const Commit& k : r.commits)
            c.add(kSelf, kSinkId, CommittedBuffer{k.frames, 2, 48000, k.beat, k.bpm, kSession}, pcm.data(),
                  [&](const Bytes& b) { out.push_back(*wire::parse(b.data(), b.size())); });
        ASSERT_EQ(out.size(), r.datagrams.size()) << r.what;
        uint64_t count = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i].audio.numChunks, r.datagrams[i].size()) << r.what;
            for (std::size_t k = 0; k < out[i].audio.numChunks; ++k) {
                const wire::Chunk& ch = out[i].audio.chunks[k];
                EXPECT_EQ(ch.frames, r.datagrams[i][k]) << r.what;
                EXPECT_EQ(ch.count, ++count) << r.what;  // from 1, one per chunk
            }
        }
        // A datagram that continues a chunk starts at its computed end.
        if (r.datagrams.size() == 3) {
            EXPECT_EQ(out[1].audio.chunks[0].beat, toMicroBeats(4 + 125 * kFrame));
            EXPECT_EQ(out[2].audio.chunks[0].beat, toMicroBeats(4 + 250 * kFrame));
        }
    }
    // A change of session sends the partial datagram at once.
    Chunker c;
    std::size_t n = 0;
    const std::vector<int16_t> pcm(200, 1);
    auto count = [&](const Bytes&) { ++n; };
    c.add(kSelf, kSinkId, CommittedBuffer{50, 2, 48000, 0, 120, kSession}, pcm.data(), count);
    EXPECT_EQ(n, 0u);
    c.add(kSelf, kSinkId, CommittedBuffer{50, 2, 48000, 50 * kFrame, 120, kOtherSession}, pcm.data(), count);
    EXPECT_EQ(n, 1u);
}

}  // namespace

}  // namespace link_audio_core_test
