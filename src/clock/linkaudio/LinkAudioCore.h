// The Link Audio state machine: the audio receivers of each gateway, the
// channel table, the own sinks with their requesters and the own sources.
// It owns no socket, thread or clock: datagrams, discovery snapshots and the
// time come in as calls, datagrams go out through `Send`. One lock, held by
// the caller, guards it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/linkaudio/LinkAudio.h"
#include "clock/linkaudio/LinkAudioChunker.h"
#include "clock/linkaudio/LinkAudioWire.h"

namespace corvantine::linkaudio {

using TimePoint = std::chrono::steady_clock::time_point;

// An IPv4 UDP endpoint, address in host order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    auto operator<=>(const Endpoint&) const = default;
};

// A peer of the own session on one gateway, as base discovery shows it.
struct DiscoveredPeer {
    Id node{};
    uint32_t gateway = 0;
    std::optional<Endpoint> audio;
};

// What a source is handed for each chunk.
struct Delivery {
    std::shared_ptr<LinkAudioSource::Impl> source;
    BufferInfo info;
    std::vector<int16_t> samples;
};

class SinkBuffers;

class Core {
public:
    using Send = std::function<void(uint32_t gateway, const Endpoint& to, const wire::Bytes& bytes)>;

    static constexpr auto kAnnouncePeriod = std::chrono::milliseconds(250);
    static constexpr auto kMinAnnounceGap = std::chrono::milliseconds(50);
    static constexpr auto kChannelTtl = std::chrono::seconds(5);
    static constexpr auto kPruneSlack = std::chrono::seconds(1);
    // Sources renew their request well within its 5 s lifetime, so one lost
    // request does not let the subscription lapse.
    static constexpr auto kRequestPeriod = std::chrono::seconds(1);
    // A source's first request is repeated this soon: an owner that takes the
    // requester's address from announcements, fixed when the request comes,
    // would otherwise sit out a whole renewal period if it lost the first.
    static constexpr auto kFirstRequestRepeat = std::chrono::milliseconds(250);

    explicit Core(Send send);

    // --- from the base session ---
    void setIdentity(const Id& node, const Id& session);
    void setPeerName(std::string name) { mPeerName = std::move(name); }
    const std::string& peerName() const { return mPeerName; }
    const Id& node() const { return mNode; }
    const Id& session() const { return mSession; }
    // Gateways with an audio socket now; byes go out on the ones that close.
    void setGateways(const std::vector<uint32_t>& gateways);
    // The own session's peers: their audio endpoints become the receivers.
    void setSessionPeers(const std::vector<DiscoveredPeer>& peers);
    // Byes for every own channel, then everything about peers is forgotten.
    void shutDown();

    // --- the network ---
    void receive(uint32_t gateway, const Endpoint& from, const uint8_t* data, std::size_t size, TimePoint now);
    // Announcements, request renewals and expiry.
    void tick(TimePoint now);
    uint64_t droppedDatagrams() const { return mDropped; }

    // --- own sinks ---
    void addSink(const Id& id, std::string name, SinkBuffers* buffers, std::atomic<bool>* subscribed);
    void renameSink(const Id& id, std::string name);
    void removeSink(const Id& id);
    // Cuts what the sinks committed into datagrams for their requesters.
    void pumpSinks();
    bool anySubscribedSink() const;
    bool hasSinks() const { return !mSinks.empty(); }

    // --- own sources ---
    void addSource(const std::shared_ptr<LinkAudioSource::Impl>& source, const Id& channel, TimePoint now);
    void removeSource(const LinkAudioSource::Impl* source);
    // Chunks received since the last call, for the caller to hand out
    // without the lock.
    std::vector<Delivery> takeDeliveries() { return std::exchange(mDeliveries, {}); }

    // --- the visible list ---
    std::vector<Channel> channels() const;
    // True once after each change that may alter `channels`.
    bool takeChannelsDirty() { return std::exchange(mChannelsDirty, false); }

    // For tests and the owner's counters.
    std::size_t numRequesters(const Id& sink) const;

private:
    struct Receiver {
        Id node{};
        Endpoint endpoint;
        // Round-trip times of the last pongs, newest last.
        std::vector<int64_t> rtts;
        std::optional<int64_t> pendingPing;
        // Set by the first announcement accepted from it: ours sent before
        // then may have been refused, so one goes out ahead of any request.
        bool owesAnnouncement = false;
        bool heard = false;
    };
    struct Gateway {
        std::vector<Receiver> receivers;
    };
    struct ChannelRecord {
        Id owner{};
        std::string name;
        std::string peerName;
        Id session{};
        TimePoint expires;
    };
    struct SendHandle {
        uint32_t gateway = 0;
        Endpoint endpoint;
    };
    struct Requester {
        Id node{};
        TimePoint expires;
    };
    struct Sink {
        Id id{};
        std::string name;
        SinkBuffers* buffers = nullptr;
        std::atomic<bool>* subscribed = nullptr;
        std::vector<Requester> requesters;
        Chunker chunker;
    };
    struct Source {
        std::shared_ptr<LinkAudioSource::Impl> impl;
        Id channel{};
        TimePoint nextRequest;
    };

    Receiver* findReceiver(uint32_t gateway, const Endpoint& from);
    const ChannelRecord* findChannel(const Id& channel) const;
    std::optional<SendHandle> ownerHandle(const Id& channel) const;
    void sendToAllReceivers(const std::vector<wire::Bytes>& datagrams);
    void sendByes(const std::vector<Id>& ids);
    void sendRequest(const Id& channel, bool stop);
    wire::Announcement ownAnnouncement() const;
    void announce(TimePoint now);
    void onAnnouncement(uint32_t gateway, const Endpoint& from, const wire::Datagram& d, TimePoint now);
    void onAudio(uint32_t gateway, bool fromPeer, const wire::Datagram& d);
    void updateSubscribed(Sink& s);
    static double quality(const Receiver& r);

    Send mSend;
    Id mNode{};
    Id mSession{};
    std::map<uint32_t, Gateway> mGateways;
    std::map<std::pair<Id, uint32_t>, ChannelRecord> mChannels;
    std::map<Id, SendHandle> mHandles;
    std::vector<std::unique_ptr<Sink>> mSinks;
    std::vector<Source> mSources;
    std::vector<Delivery> mDeliveries;
    std::optional<TimePoint> mLastRound;
    TimePoint mNow{};
    uint64_t mDropped = 0;
    bool mChannelsDirty = false;
    std::string mPeerName = "Corvantine";
};

}  // namespace corvantine::linkaudio
