// The Link Audio state machine driven by arbitrary events: datagrams from
// peers (raw bytes, or well-formed ones from a small cast of peers, sessions
// and channels so that the machine gets past its checks), discovery changes,
// the clock, own sinks with committed audio (of any tempo and beat) and own
// sources. Whatever comes in, every datagram it sends is one the parser
// accepts, what it delivers to
// a source holds exactly the samples its chunk info names, and the visible
// list names only channels of known peers.
//
// The input is read as a list of events, each picked by one byte.

#include "clock/linkaudio/LinkAudioCore.h"
#include "clock/linkaudio/LinkAudioSinkBuffers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

using namespace corvantine::linkaudio;
using namespace std::chrono_literals;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr uint32_t kGateways[] = {0x7f000001, 0x0a000001};
constexpr std::size_t kCast = 4;

Id idOf(uint8_t kind, uint8_t n)
{
    return Id{kind, 0, 0, 0, 0, 0, 0, uint8_t(n + 1)};
}

struct Harness {
    FuzzedDataProvider& in;
    TimePoint now = TimePoint{} + 1000s;
    int64_t lastPing = 0; // what a peer's pong echoes
    // Where the next crafted datagram comes from.
    uint32_t fromGateway = kGateways[0];
    Endpoint from{};
    std::array<std::unique_ptr<SinkBuffers>, kCast> sinkBuffers;
    std::array<std::atomic<bool>, kCast> subscribed{};
    std::array<bool, kCast> sinkAdded{};
    // After the buffers it points into, so that it goes first.
    Core core{[this](uint32_t, const Endpoint&, const wire::Bytes& b) {
        check(b.size() <= wire::kMaxDatagram);
        const auto d = wire::parse(b.data(), b.size());
        check(d.has_value());
        if (d->type == wire::Type::Announcement && d->announcement.ping)
            lastPing = *d->announcement.ping;
    }};
    std::array<bool, kCast> sourceAdded{};
    // Stand-ins for the sources: the core keeps and hands them back but
    // never looks inside.
    std::array<std::shared_ptr<LinkAudioSource::Impl>, kCast> sources;
    std::vector<Id> peers; // the session's peers as discovery last showed them

    explicit Harness(FuzzedDataProvider& p) : in(p)
    {
        static std::array<int, kCast> tags;
        for (std::size_t i = 0; i < kCast; ++i)
            sources[i] = std::shared_ptr<LinkAudioSource::Impl>(
                std::shared_ptr<void>(), reinterpret_cast<LinkAudioSource::Impl*>(&tags[i]));
        core.setIdentity(idOf(1, 0), idOf(9, 0));
        core.setGateways({kGateways[0]});
    }

    uint8_t pick(std::size_t n) { return in.ConsumeIntegralInRange<uint8_t>(0, uint8_t(n - 1)); }
    // Often a value at an edge of what the wire's 64-bit fields hold, where
    // an unchecked rounding has no defined result.
    double edgeOr(double v)
    {
        static constexpr double kEdges[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e-300, -1.0,
                                            9.3e12, -9.3e12, 9.2e12, 6.5e-12, 1.3e8, 120.0};
        const uint8_t k = pick(2 * std::size(kEdges));
        return k < std::size(kEdges) ? kEdges[k] : v;
    }
    // Mostly a peer from its own audio endpoint, as discovery shows it;
    // sometimes any sender from anywhere.
    Id peer()
    {
        const uint8_t n = pick(kCast);
        if (pick(8) == 0) {
            fromGateway = gateway();
            from = endpoint();
        } else {
            fromGateway = kGateways[0];
            from = ownEndpoint(n);
        }
        return idOf(2, n);
    }
    static Endpoint ownEndpoint(uint8_t n) { return Endpoint{kGateways[0], uint16_t(5000 + n)}; }
    Id session() { return idOf(9, pick(2)); }
    Id channel() { return idOf(in.ConsumeBool() ? 0xc1 : 0xa1, pick(kCast)); }
    uint32_t gateway() { return kGateways[pick(2)]; }
    Endpoint endpoint() { return Endpoint{kGateways[0], uint16_t(5000 + pick(kCast + 1))}; }

    void deliver(const wire::Bytes& b) { core.receive(fromGateway, from, b.data(), b.size(), now); }

    void announcement()
    {
        wire::Announcement a;
        a.session = session();
        a.peerName = in.ConsumeRandomLengthString(40);
        for (uint8_t n = pick(6); n > 0; --n)
            a.channels.push_back({in.ConsumeRandomLengthString(40), channel()});
        if (in.ConsumeBool())
            a.ping = in.ConsumeIntegral<int64_t>();
        const Id sender = peer();
        for (const wire::Bytes& b : wire::encodeAnnouncement(sender, a))
            deliver(b);
    }

    void audio()
    {
        const std::size_t numChunks = pick(4);
        std::vector<wire::Chunk> chunks(numChunks);
        std::size_t frames = 0;
        for (wire::Chunk& c : chunks) {
            c.count = in.ConsumeIntegral<uint64_t>();
            c.frames = in.ConsumeIntegralInRange<uint16_t>(0, 64);
            c.beat = in.ConsumeIntegral<int64_t>();
            c.tempo = in.ConsumeIntegral<int64_t>();
            frames += c.frames;
        }
        const uint8_t numChannels = pick(3);
        std::vector<int16_t> pcm(frames * numChannels + 1);
        const Id sender = peer();
        const Id ch = channel();
        const Id sess = session();
        deliver(wire::encodeAudio(sender, ch, sess, chunks.data(), numChunks, in.ConsumeIntegral<uint32_t>(),
                                  numChannels, pcm.data()));
    }

    void discovery()
    {
        std::vector<DiscoveredPeer> list;
        peers.clear();
        for (std::size_t i = 0; i < kCast; ++i) {
            if (!in.ConsumeBool())
                continue;
            const bool own = pick(8) != 0;
            DiscoveredPeer p{idOf(2, uint8_t(i)), own ? kGateways[0] : gateway(), std::nullopt};
            if (pick(8) != 0)
                p.audio = own ? ownEndpoint(uint8_t(i)) : endpoint();
            list.push_back(p);
            peers.push_back(p.node);
            // A second path to the same node: on another gateway, or on the
            // same one from another of its own.
            if (pick(4) == 0)
                list.push_back(DiscoveredPeer{p.node, gateway(), endpoint()});
        }
        core.setSessionPeers(list);
    }

    void commitAudio(std::size_t k)
    {
        SinkBuffers& b = *sinkBuffers[k];
        int16_t* samples = nullptr;
        std::size_t capacity = 0;
        const int slot = b.retain(samples, capacity);
        if (slot < 0)
            return;
        CommittedBuffer meta;
        meta.numChannels = pick(3);
        meta.numFrames = meta.numChannels ? in.ConsumeIntegralInRange<std::size_t>(0, capacity / meta.numChannels) : 0;
        meta.sampleRate = in.ConsumeIntegral<uint32_t>();
        meta.wireBeat = edgeOr(in.ConsumeFloatingPoint<double>());
        meta.bpm = edgeOr(in.ConsumeFloatingPoint<double>());
        meta.session = session();
        if (in.ConsumeBool())
            b.commit(slot, meta);
        else
            b.release(slot);
    }

    void step()
    {
        switch (pick(16)) {
        case 0: {
            const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(pick(255) + 1);
            core.receive(gateway(), endpoint(), raw.data(), raw.size(), now);
            break;
        }
        case 1: announcement(); break;
        case 2: audio(); break;
        case 3: {
            const Id sender = peer();
            const Id ch = channel();
            deliver(in.ConsumeBool() ? wire::encodeRequest(sender, ch) : wire::encodeStopRequest(sender, ch));
            break;
        }
        case 4: {
            const Id sender = peer();
            std::vector<Id> ids;
            for (uint8_t n = pick(4) + 1; n > 0; --n)
                ids.push_back(channel());
            for (const wire::Bytes& b : wire::encodeByes(sender, ids))
                deliver(b);
            break;
        }
        case 5: {
            const Id sender = peer();
            deliver(wire::encodePong(sender, in.ConsumeBool() ? lastPing : in.ConsumeIntegral<int64_t>()));
            break;
        }
        case 6: now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 7000)); core.tick(now); break;
        case 7: discovery(); break;
        case 8: {
            std::vector<uint32_t> list;
            for (uint32_t g : kGateways)
                if (in.ConsumeBool())
                    list.push_back(g);
            core.setGateways(list);
            break;
        }
        case 9: {
            const std::size_t k = pick(kCast);
            if (!sinkAdded[k]) {
                sinkBuffers[k] = std::make_unique<SinkBuffers>(in.ConsumeIntegralInRange<std::size_t>(0, 512));
                core.addSink(idOf(0xa1, uint8_t(k)), in.ConsumeRandomLengthString(300), sinkBuffers[k].get(), &subscribed[k]);
                sinkAdded[k] = true;
            } else {
                core.renameSink(idOf(0xa1, uint8_t(k)), in.ConsumeRandomLengthString(300));
            }
            break;
        }
        case 10: {
            const std::size_t k = pick(kCast);
            if (sinkAdded[k]) {
                core.removeSink(idOf(0xa1, uint8_t(k)));
                sinkAdded[k] = false;
            }
            break;
        }
        case 11: {
            const std::size_t k = pick(kCast);
            if (sinkAdded[k]) {
                if (in.ConsumeBool())
                    sinkBuffers[k]->request(in.ConsumeIntegralInRange<std::size_t>(0, 512));
                commitAudio(k);
            }
            core.pumpSinks();
            break;
        }
        case 12: {
            const std::size_t k = pick(kCast);
            if (!sourceAdded[k])
                core.addSource(sources[k], channel(), now);
            else
                core.removeSource(sources[k].get());
            sourceAdded[k] = !sourceAdded[k];
            break;
        }
        case 13: core.setIdentity(in.ConsumeBool() ? idOf(1, 0) : idOf(1, 1), session()); break;
        case 14: core.shutDown(); break;
        case 15: (void)core.anySubscribedSink(); break;
        }

        for (const Delivery& d : core.takeDeliveries()) {
            check(d.info.numChannels > 0);
            check(d.samples.size() == std::size_t(d.info.numChannels) * d.info.numFrames);
        }
        for (const Channel& c : core.channels()) {
            bool known = false;
            for (const Id& p : peers)
                known = known || p == c.peerId;
            check(known);
        }
        (void)core.takeChannelsDirty();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Harness h(in);
    while (in.remaining_bytes() > 0)
        h.step();
    return 0;
}
