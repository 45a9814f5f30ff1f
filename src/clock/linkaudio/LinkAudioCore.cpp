/*
 * Tracks the peers' endpoints and announced channels per gateway, along with the local sinks and
 * sources. Datagrams enter through receive, which checks who sent them and from where before state
 * changes; tick does the timed work of pruning, announcing and renewing requests, and pumpSinks
 * turns committed buffers into audio datagrams. Output leaves through mSend, while received audio
 * is queued in mDeliveries instead of being handed to callbacks here. Nothing is sent until
 * setIdentity has supplied a nonzero node id. There is no locking inside, so callers must
 * serialise their calls, as the sinks and sources do with the NetState mutex.
 */
#include "clock/linkaudio/LinkAudioCore.h"

#include <algorithm>
#include <cmath>

#include "clock/linkaudio/LinkAudioBeats.h"
#include "clock/linkaudio/LinkAudioSinkBuffers.h"

namespace corvantine::linkaudio {

namespace {

constexpr std::size_t kRttWindow = 10;

// Counted from the clock's own epoch. The value goes out as a ping and is compared only when it
// returns to this node, so the peers' clocks do not matter.
int64_t micros(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

template <typename Vec, typename Pred>
void eraseIf(Vec& v, Pred p) {
    v.erase(std::remove_if(v.begin(), v.end(), p), v.end());
}

}  // namespace

Core::Core(Send send) : mSend(std::move(send)) {}

void Core::setIdentity(const Id& node, const Id& session) {
    // channels() filters by session, so its result can change here although no record does.
    if (session != mSession) mChannelsDirty = true;
    mNode = node;
    mSession = session;
}

void Core::setGateways(const std::vector<uint32_t>& gateways) {
    std::vector<Id> own;
    for (const auto& s : mSinks) own.push_back(s->id);
    for (auto it = mGateways.begin(); it != mGateways.end();) {
        if (std::find(gateways.begin(), gateways.end(), it->first) != gateways.end()) {
            ++it;
            continue;
        }
        // The byes have to go out before the gateway is erased, because its receiver list goes
        // with it.
        if (!own.empty() && mNode != Id{})
            for (const auto& r : it->second.receivers)
                for (const auto& d : wire::encodeByes(mNode, own)) mSend(it->first, r.endpoint, d);
        const uint32_t g = it->first;
        for (auto c = mChannels.begin(); c != mChannels.end();)
            if (c->first.second == g) {
                c = mChannels.erase(c);
                mChannelsDirty = true;
            } else {
                ++c;
            }
        // A node reached through the lost gateway has no handle until its next announcement
        // arrives on another one.
        for (auto h = mHandles.begin(); h != mHandles.end();) h = h->second.gateway == g ? mHandles.erase(h) : ++h;
        it = mGateways.erase(it);
    }
    // try_emplace leaves a gateway that is already known untouched, with its receivers and their
    // measurements.
    for (uint32_t g : gateways) mGateways.try_emplace(g);
}

// Rebuilds each gateway's receiver list from the discovered peers, then drops the channels and
// handles that no longer have a peer behind them. Requesters of local sinks are left alone; they
// end by a stop request, by expiry or in shutDown.
void Core::setSessionPeers(const std::vector<DiscoveredPeer>& peers) {
    for (auto& [g, gw] : mGateways) {
        std::vector<Receiver> next;
        for (const DiscoveredPeer& p : peers) {
            if (p.gateway != g || !p.audio || p.node == mNode) continue;
            // One receiver per endpoint, whatever node claims it later.
            if (std::any_of(next.begin(), next.end(), [&](const Receiver& r) { return r.endpoint == *p.audio; }))
                continue;
            auto old = std::find_if(gw.receivers.begin(), gw.receivers.end(),
                                    [&](const Receiver& r) { return r.node == p.node && r.endpoint == *p.audio; });
            // A peer already known at this endpoint keeps its round-trip history and flags; the
            // same node at a new endpoint starts afresh. As endpoints are unique in `next`, an old
            // receiver is moved from at most once.
            next.push_back(old != gw.receivers.end() ? std::move(*old)
                                                     : Receiver{p.node, *p.audio, {}, {}, false, false});
        }
        gw.receivers = std::move(next);
        // A node that left the session takes its channels with it.
        const uint32_t gateway = g;
        for (auto c = mChannels.begin(); c != mChannels.end();) {
            // Records of other gateways count as present here and are judged in their own
            // gateway's turn.
            const bool inSession =
                c->first.second != gateway || std::any_of(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
                    return p.gateway == gateway && p.node == c->second.owner;
                });
            if (inSession) {
                ++c;
            } else {
                c = mChannels.erase(c);
                mChannelsDirty = true;
            }
        }
        for (auto h = mHandles.begin(); h != mHandles.end();) {
            // Relies on gw.receivers having been replaced above, since findReceiver searches the
            // new list.
            const bool reachable = h->second.gateway != gateway || findReceiver(gateway, h->second.endpoint);
            h = reachable ? std::next(h) : mHandles.erase(h);
        }
    }
}

// Withdraws from the peers but keeps sinks and sources registered, so that they take part again
// once gateways have receivers.
void Core::shutDown() {
    std::vector<Id> own;
    for (const auto& s : mSinks) own.push_back(s->id);
    // Must come before the receivers are cleared, as they are the addressees.
    if (!own.empty()) sendByes(own);
    for (auto& [g, gw] : mGateways) gw.receivers.clear();
    if (!mChannels.empty()) mChannelsDirty = true;
    mChannels.clear();
    mHandles.clear();
    for (auto& s : mSinks) {
        s->requesters.clear();
        updateSubscribed(*s);
    }
    // With no last round on record, the next tick announces at once.
    mLastRound.reset();
}

Core::Receiver* Core::findReceiver(uint32_t gateway, const Endpoint& from) {
    auto g = mGateways.find(gateway);
    if (g == mGateways.end()) return nullptr;
    for (Receiver& r : g->second.receivers)
        if (r.endpoint == from) return &r;
    return nullptr;
}

const Core::ChannelRecord* Core::findChannel(const Id& channel) const {
    const ChannelRecord* any = nullptr;
    // Keys are ordered by channel and then gateway, so searching from gateway 0 finds the
    // channel's first record and the loop walks its gateways. A record of this node's session
    // wins; failing that, the first one found is returned.
    for (auto it = mChannels.lower_bound({channel, 0}); it != mChannels.end() && it->first.first == channel; ++it) {
        if (it->second.session == mSession) return &it->second;
        if (!any) any = &it->second;
    }
    return any;
}

std::optional<Core::SendHandle> Core::ownerHandle(const Id& channel) const {
    const ChannelRecord* c = findChannel(channel);
    if (!c) return std::nullopt;
    // Handles are kept per node, not per channel, so the owner may be reached through a different
    // gateway from the one this record was heard on.
    auto h = mHandles.find(c->owner);
    if (h == mHandles.end()) return std::nullopt;
    return h->second;
}

void Core::sendToAllReceivers(const std::vector<wire::Bytes>& datagrams) {
    for (auto& [g, gw] : mGateways)
        for (const Receiver& r : gw.receivers)
            for (const auto& d : datagrams) mSend(g, r.endpoint, d);
}

void Core::sendByes(const std::vector<Id>& ids) {
    if (mNode == Id{}) return;
    sendToAllReceivers(wire::encodeByes(mNode, ids));
}

void Core::sendRequest(const Id& channel, bool stop) {
    if (mNode == Id{}) return;
    const auto h = ownerHandle(channel);
    // Not an error: the channel may not have been announced yet. onAnnouncement asks again when it
    // appears, and tick at the next renewal.
    if (!h) return;
    // An owner records where to send the audio only from our announcements;
    // make sure it has one before it reads the request.
    Receiver* owner = stop ? nullptr : findReceiver(h->gateway, h->endpoint);
    // Set when the peer was first heard and cleared by whichever comes first, this or the regular
    // round in announce. This extra announcement carries no ping, so the pending one stays valid.
    if (owner && owner->owesAnnouncement) {
        for (const auto& d : wire::encodeAnnouncement(mNode, ownAnnouncement())) mSend(h->gateway, h->endpoint, d);
        owner->owesAnnouncement = false;
    }
    mSend(h->gateway, h->endpoint,
          stop ? wire::encodeStopRequest(mNode, channel) : wire::encodeRequest(mNode, channel));
}

// Rates a path by its round-trip times: higher for a short mean, lower for a large spread or a
// short history. One sample of 1000 µs gives 1000 / (1 + 9000), about 0.11, while ten equal
// samples of 1000 µs give 1000. Without samples the result is 0.
double Core::quality(const Receiver& r) {
    if (r.rtts.empty()) return 0.0;
    const double n = double(r.rtts.size());
    double mean = 0.0;
    for (int64_t v : r.rtts) mean += double(v);
    mean /= n;
    double var = 0.0;
    for (int64_t v : r.rtts) var += (double(v) - mean) * (double(v) - mean);
    // The floor of 1 µs avoids a division by zero when the measured times are all 0.
    const double speed = 1e6 / std::max(mean, 1.0);
    const double jitter = std::sqrt(var / n) + 1e4 * (1.0 - n / double(kRttWindow));
    return speed / (1.0 + jitter);
}

void Core::receive(uint32_t gateway, const Endpoint& from, const uint8_t* data, std::size_t size, TimePoint now) {
    mNow = now;
    const auto parsed = wire::parse(data, size);
    if (!parsed) {
        ++mDropped;
        return;
    }
    const wire::Datagram& d = *parsed;
    // This node's own datagrams and those from an unknown gateway are ignored without being
    // counted in mDropped.
    if (d.sender == mNode || !mGateways.count(gateway)) return;
    Receiver* peer = findReceiver(gateway, from);
    // Both the endpoint and the node id have to match a receiver; either one alone is not enough.
    const bool fromPeer = peer && peer->node == d.sender;
    switch (d.type) {
        case wire::Type::Announcement:
            // Answered before the peer check, so a node that is not yet among the receivers still
            // gets its pong.
            if (d.announcement.ping && mNode != Id{}) mSend(gateway, from, wire::encodePong(mNode, *d.announcement.ping));
            if (!fromPeer) {
                ++mDropped;
                return;
            }
            onAnnouncement(gateway, from, d, now);
            break;
        case wire::Type::Byes:
            for (const Id& id : d.byes) {
                auto it = mChannels.find({id, gateway});
                // Only the owner may take its channel away, from an endpoint
                // of its on this gateway.
                if (it == mChannels.end() || it->second.owner != d.sender || !fromPeer) continue;
                mChannels.erase(it);
                mChannelsDirty = true;
            }
            break;
        case wire::Type::Pong:
            // Only the latest ping counts, and only once: a late answer to an earlier round no
            // longer matches, and a repeated one finds pendingPing empty. The ping is its own
            // sending time, so the difference to now is the round trip.
            if (fromPeer && peer->pendingPing == d.ping) {
                peer->pendingPing.reset();
                peer->rtts.push_back(std::max<int64_t>(0, micros(now) - d.ping));
                if (peer->rtts.size() > kRttWindow) peer->rtts.erase(peer->rtts.begin());
            }
            break;
        case wire::Type::Request:
        case wire::Type::StopRequest: {
            auto s = std::find_if(mSinks.begin(), mSinks.end(), [&](const auto& k) { return k->id == d.channelId; });
            if (s == mSinks.end()) return;
            Sink& sink = **s;
            auto r = std::find_if(sink.requesters.begin(), sink.requesters.end(),
                                  [&](const Requester& q) { return q.node == d.sender; });
            if (d.type == wire::Type::Request) {
                if (!fromPeer) {
                    ++mDropped;
                    return;
                }
                const TimePoint expires = now + std::chrono::seconds(d.ttl);
                // One entry per node: a repeated request moves the expiry instead of adding a
                // second requester, which would get the audio twice.
                if (r != sink.requesters.end())
                    r->expires = expires;
                else
                    sink.requesters.push_back({d.sender, expires});
            } else {
                // A requester that left the session may still say goodbye
                // from where it was reached.
                const auto h = mHandles.find(d.sender);
                const bool fromHandle = h != mHandles.end() && h->second.gateway == gateway && h->second.endpoint == from;
                if (r == sink.requesters.end() || !(fromPeer || fromHandle)) return;
                sink.requesters.erase(r);
            }
            // Reached after adding, renewing and removing alike, so the flag seen by the audio
            // thread follows the list.
            updateSubscribed(sink);
            break;
        }
        case wire::Type::Audio:
            onAudio(gateway, fromPeer, d);
            break;
    }
}

void Core::onAnnouncement(uint32_t gateway, const Endpoint& from, const wire::Datagram& d, TimePoint now) {
    const wire::Announcement& a = d.announcement;
    // The first announcement heard from this endpoint marks it as owed one of ours, which
    // sendRequest delivers ahead of a request.
    if (Receiver* r = findReceiver(gateway, from); r && !r->heard) {
        r->heard = true;
        r->owesAnnouncement = true;
    }
    auto h = mHandles.find(d.sender);
    if (h == mHandles.end()) {
        mHandles[d.sender] = {gateway, from};
    } else if (h->second.gateway != gateway) {
        // The node moves to this gateway only if its present path has no receiver any more or this
        // one rates strictly higher. On equal ratings the handle stays, so it does not flip
        // between two gateways with every announcement.
        const Receiver* current = findReceiver(h->second.gateway, h->second.endpoint);
        const Receiver* here = findReceiver(gateway, from);
        if (!current || (here && quality(*here) > quality(*current))) h->second = {gateway, from};
    }
    for (const wire::ChannelEntry& c : a.channels) {
        // One record per channel and gateway, so a channel heard through two gateways has two;
        // channels() merges them.
        auto [it, added] = mChannels.try_emplace({c.id, gateway});
        ChannelRecord& rec = it->second;
        // Compared before the fields are overwritten, so that a plain renewal does not mark the
        // list as changed.
        if (added || rec.name != c.name || rec.peerName != a.peerName || rec.session != a.session ||
            rec.owner != d.sender)
            mChannelsDirty = true;
        rec.owner = d.sender;
        rec.name = c.name;
        rec.peerName = a.peerName;
        rec.session = a.session;
        // Each announcement extends the lifetime. A channel missing from a later announcement is
        // not removed here; it goes by a bye or by expiry.
        rec.expires = now + kChannelTtl;
        if (!added) continue;
        // A source that asked before the channel was known asks again now
        // rather than at its next renewal.
        for (Source& s : mSources)
            if (s.channel == c.id) {
                sendRequest(c.id, false);
                s.nextRequest = now + kFirstRequestRepeat;
                // One request serves all sources of the channel, since onAudio hands the audio to
                // each of them.
                break;
            }
    }
}

void Core::onAudio(uint32_t gateway, bool fromPeer, const wire::Datagram& d) {
    const wire::Audio& a = d.audio;
    auto it = mChannels.find({a.channel, gateway});
    // From the owner, at any endpoint it has on this gateway: a peer heard
    // through one gateway from two of its own announces from both, and sends
    // from the one it chose.
    if (it == mChannels.end() || it->second.owner != d.sender || !fromPeer) {
        ++mDropped;
        return;
    }
    const uint8_t* p = a.samples;
    for (std::size_t i = 0; i < a.numChunks; ++i) {
        const wire::Chunk& c = a.chunks[i];
        const std::size_t n = std::size_t(c.frames) * a.numChannels;
        BufferInfo info;
        info.numChannels = a.numChannels;
        info.numFrames = c.frames;
        info.sampleRate = a.sampleRate;
        info.count = c.count;
        // The wire has millionths of a beat: 2500000 is beat 2.5.
        info.sessionBeatTime = double(c.beat) / 1e6;
        info.tempo = microsPerBeatToTempo(c.tempo);
        info.sessionId = a.session;
        for (const Source& s : mSources) {
            if (s.channel != a.channel) continue;
            // Each matching source gets its own copy of the samples, and the delivery holds a
            // shared_ptr to the source's Impl, which keeps it alive while queued.
            Delivery del{s.impl, info, std::vector<int16_t>(n)};
            // Samples arrive high byte first: 0x01 0x02 is 258, and 0xff 0xfe is -2.
            for (std::size_t k = 0; k < n; ++k) del.samples[k] = int16_t(uint16_t(p[2 * k] << 8 | p[2 * k + 1]));
            mDeliveries.push_back(std::move(del));
        }
        // Advances even when no source matched, or the next chunk would read this chunk's samples.
        p += 2 * n;
    }
}

wire::Announcement Core::ownAnnouncement() const {
    wire::Announcement a;
    a.session = mSession;
    a.peerName = mPeerName;
    for (const auto& s : mSinks) a.channels.push_back({s->name, s->id});
    return a;
}

void Core::announce(TimePoint now) {
    if (mNode == Id{}) return;
    wire::Announcement a = ownAnnouncement();
    for (auto& [g, gw] : mGateways)
        for (Receiver& r : gw.receivers) {
            a.ping = micros(now);
            // Replaces a ping that is still unanswered, so a pong slower than one announcement
            // round is not measured.
            r.pendingPing = a.ping;
            r.owesAnnouncement = false;
            for (const auto& d : wire::encodeAnnouncement(mNode, a)) mSend(g, r.endpoint, d);
        }
}

void Core::tick(TimePoint now) {
    mNow = now;
    for (auto c = mChannels.begin(); c != mChannels.end();)
        if (c->second.expires + kPruneSlack <= now) {
            c = mChannels.erase(c);
            mChannelsDirty = true;
        } else {
            ++c;
        }
    for (auto& s : mSinks) {
        const std::size_t before = s->requesters.size();
        eraseIf(s->requesters, [&](const Requester& r) { return r.expires + kPruneSlack <= now; });
        if (s->requesters.size() != before) updateSubscribed(*s);
    }
    // Announcing comes before the requests below, so an owner has this node's announcement ahead
    // of the request.
    if (!mLastRound || now - *mLastRound >= kAnnouncePeriod) {
        announce(now);
        mLastRound = now;
    }
    for (Source& s : mSources)
        if (now >= s.nextRequest) {
            sendRequest(s.channel, false);
            // Moves on even if sendRequest found no owner to ask; an unknown channel is simply
            // tried again each period.
            s.nextRequest = now + kRequestPeriod;
        }
}

// `buffers` and `subscribed` are borrowed, not owned, and must stay valid until removeSink.
void Core::addSink(const Id& id, std::string name, SinkBuffers* buffers, std::atomic<bool>* subscribed) {
    auto s = std::make_unique<Sink>();
    s->id = id;
    s->name = std::move(name);
    s->buffers = buffers;
    s->subscribed = subscribed;
    mSinks.push_back(std::move(s));
}

void Core::renameSink(const Id& id, std::string name) {
    // Nothing is sent here; peers learn the new name from the next announcement.
    for (auto& s : mSinks)
        if (s->id == id) s->name = std::move(name);
}

void Core::removeSink(const Id& id) {
    auto it = std::find_if(mSinks.begin(), mSinks.end(), [&](const auto& s) { return s->id == id; });
    if (it == mSinks.end()) return;
    sendByes({id});
    mSinks.erase(it);
}

void Core::updateSubscribed(Sink& s) {
    const bool on = !s.requesters.empty();
    s.subscribed->store(on, std::memory_order_release);
    // With nobody listening, the partial datagram and the queued buffers are dropped, so the next
    // subscriber does not begin with old audio.
    if (!on) {
        s.chunker.reset();
        s.buffers->discardQueued();
    }
}

bool Core::anySubscribedSink() const {
    return std::any_of(mSinks.begin(), mSinks.end(), [](const auto& s) { return !s->requesters.empty(); });
}

void Core::pumpSinks() {
    std::vector<int16_t> samples;
    for (auto& s : mSinks) {
        // Done here and not in retainBuffer, which must not allocate on the audio thread.
        s->buffers->grow();
        CommittedBuffer meta;
        while (s->buffers->pop(samples, meta)) {
            // Buffers are popped even when they cannot be sent, so that the queue still empties.
            if (s->requesters.empty() || mNode == Id{}) continue;
            Sink& sink = *s;
            s->chunker.add(mNode, s->id, meta, samples.data(), [&](const wire::Bytes& d) {
                // The destination is looked up now, so a requester whose
                // announcement came after its request is still reached.
                for (const Requester& r : sink.requesters) {
                    auto h = mHandles.find(r.node);
                    // A requester without a handle is skipped for this datagram; the others still
                    // get it.
                    if (h != mHandles.end()) mSend(h->second.gateway, h->second.endpoint, d);
                }
            });
        }
    }
}

void Core::addSource(const std::shared_ptr<LinkAudioSource::Impl>& source, const Id& channel, TimePoint now) {
    // The first renewal comes after the short kFirstRequestRepeat, because the request sent right
    // below may find no owner yet or be lost on the way.
    mSources.push_back({source, channel, now + kFirstRequestRepeat});
    sendRequest(channel, false);
}

void Core::removeSource(const LinkAudioSource::Impl* source) {
    auto it = std::find_if(mSources.begin(), mSources.end(), [&](const Source& s) { return s.impl.get() == source; });
    if (it == mSources.end()) return;
    // Copied because the erase below invalidates the iterator.
    const Id channel = it->channel;
    mSources.erase(it);
    // Drops audio queued but not yet handed out. A delivery already taken from the queue is
    // stopped by the alive flag in deliverChunk.
    eraseIf(mDeliveries, [&](const Delivery& d) { return d.source.get() == source; });
    // The owner is told to stop only when the last source of the channel goes; with two sources,
    // removing the first sends nothing.
    if (std::none_of(mSources.begin(), mSources.end(), [&](const Source& s) { return s.channel == channel; }))
        sendRequest(channel, true);
}

std::vector<Channel> Core::channels() const {
    std::map<Id, Channel> unique;
    for (const auto& entry : mChannels) {
        const Id& id = entry.first.first;
        const ChannelRecord& rec = entry.second;
        if (rec.session != mSession || rec.owner == mNode) continue;
        if (std::any_of(mSinks.begin(), mSinks.end(), [&](const auto& s) { return s->id == id; })) continue;
        // For a channel heard through several gateways the first record is kept, which is the one
        // with the lowest gateway number.
        unique.try_emplace(id, Channel{id, rec.name, rec.owner, rec.peerName});
    }
    std::vector<Channel> out;
    for (auto& [id, c] : unique) out.push_back(std::move(c));
    // Channels with equal peer and channel names keep the id order of the map, so the same set is
    // listed in the same order each time.
    std::stable_sort(out.begin(), out.end(), [](const Channel& a, const Channel& b) {
        return std::tie(a.peerName, a.name) < std::tie(b.peerName, b.name);
    });
    return out;
}

// An unknown sink gives 0, the same as one without requesters.
std::size_t Core::numRequesters(const Id& sink) const {
    for (const auto& s : mSinks)
        if (s->id == sink) return s->requesters.size();
    return 0;
}

}  // namespace corvantine::linkaudio
