// Link Audio: channels of audio shared between the peers of a Link session.
// A sink publishes a channel under a name; a source subscribes to a channel
// that a peer announces and is handed every received chunk. The layer rides
// on the host's Link participant: it advertises its audio endpoint inside
// the session's own discovery messages and speaks unicast UDP with the
// audio endpoints of the session's peers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/linkhost/LinkHost.h"

namespace corvantine::linkaudio {

// Node, session and channel identifiers: 8 opaque bytes each.
using Id = std::array<uint8_t, 8>;

// 16 lower-case hexadecimal digits, two per byte, in byte order.
std::string hexId(const Id& id);

// A channel a peer of this node's session announces.
struct Channel {
    Id id{};
    std::string name;
    Id peerId{};
    std::string peerName;
};

class Network;

// The host's Link participant with audio sharing. Link Audio starts off and
// is on only while both it and Link itself are enabled.
class LinkAudio {
public:
    explicit LinkAudio(linkhost::HostLink& link);
    ~LinkAudio();
    LinkAudio(const LinkAudio&) = delete;
    LinkAudio& operator=(const LinkAudio&) = delete;

    linkhost::HostLink& link() { return mLink; }

    // Real-time safe.
    bool isLinkAudioEnabled() const;
    void enableLinkAudio(bool on);

    // The name announced to peers; at most 256 bytes are kept, cut at a
    // character boundary. A change goes out with the next announcement.
    std::string peerName() const;
    void setPeerName(const std::string& name);

    // Runs on the network thread whenever the list `channels` returns
    // changes (a channel appears, disappears or is renamed).
    void setChannelsChangedCallback(std::function<void()> fn);
    // Runs on the network thread every kWatchPeriod while Link Audio is on:
    // for a listener that acts on what it hears of a channel (its peer gone
    // quiet) as well as on the list.
    static constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
    void setChannelsWatchCallback(std::function<void()> fn);

    // The channels of this node's session, own channels left out, unique by
    // id, sorted by peer name and then by channel name.
    std::vector<Channel> channels() const;

    // Real-time safe: the audio thread's session state, carrying the
    // session id its buffers are stamped with.
    linkhost::SessionState captureAudioSessionState() const { return mLink.captureAudioSessionState(); }

    Network& network() { return *mNetwork; }

private:
    linkhost::HostLink& mLink;
    std::unique_ptr<Network> mNetwork;
};

// A channel this node publishes, announced under a fresh random id for the
// sink's lifetime.
class LinkAudioSink {
public:
    // maxNumSamples: capacity of each buffer in samples, all channels
    // interleaved.
    LinkAudioSink(LinkAudio& linkAudio, const std::string& name, std::size_t maxNumSamples);
    // Peers are told at once that the channel is gone.
    ~LinkAudioSink();
    LinkAudioSink(const LinkAudioSink&) = delete;
    LinkAudioSink& operator=(const LinkAudioSink&) = delete;

    std::string name() const;
    void setName(const std::string& name);
    Id id() const;
    std::size_t maxNumSamples() const;
    // Real-time safe: a larger capacity for buffers retained later.
    void requestMaxNumSamples(std::size_t numSamples);

    // A buffer lent by the sink. Only one is lent at a time; one dropped
    // without commit is given back unsent.
    class BufferHandle {
    public:
        BufferHandle() = default;
        BufferHandle(BufferHandle&& rhs) noexcept;
        BufferHandle& operator=(BufferHandle&& rhs) noexcept;
        ~BufferHandle();

        // False when nobody subscribes to the channel or no buffer is free.
        explicit operator bool() const { return samples != nullptr; }

        // Stamps the buffer with the beat of its first frame on this node's
        // timeline (for `quantum`), the session tempo and session, and queues
        // it for sending. False, and nothing sent, for a spent handle, a
        // channel count other than 1 or 2, no frames, more samples than the
        // buffer holds, no sample rate, or a tempo or beat the wire cannot
        // carry. The handle is spent afterwards.
        bool commit(const linkhost::SessionState& state, double beatsAtBufferBegin, double quantum,
                    std::size_t numFrames, std::size_t numChannels, uint32_t sampleRate);

        int16_t* samples = nullptr;  // interleaved
        std::size_t maxNumSamples = 0;

    private:
        friend class LinkAudioSink;
        void* mSlot = nullptr;
        LinkAudioSink* mSink = nullptr;
    };

    // Real-time safe: no allocation, and no lock the network thread holds
    // for longer than a copy.
    BufferHandle retainBuffer();

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

// What a received chunk says about itself.
struct BufferInfo {
    uint32_t numChannels = 0;
    uint32_t numFrames = 0;
    uint32_t sampleRate = 0;
    uint64_t count = 0;            // the sender's running chunk number
    double sessionBeatTime = 0.0;  // beat of the first frame on the session's shared grid
    double tempo = 0.0;            // beats per minute
    Id sessionId{};                // the sender's session

    // The beat of the chunk's first frame, and of its end, on the timeline of
    // `state` for `quantum`; no value for a chunk of another session.
    std::optional<double> beginBeats(const linkhost::SessionState& state, double quantum) const;
    std::optional<double> endBeats(const linkhost::SessionState& state, double quantum) const;
};

// A subscription to one channel a peer announces.
class LinkAudioSource {
public:
    struct BufferHandle {
        const int16_t* samples = nullptr;  // interleaved; valid during the callback only
        BufferInfo info;
    };
    // Runs on the network thread once per received chunk.
    using Callback = std::function<void(const BufferHandle&)>;

    LinkAudioSource(LinkAudio& linkAudio, const Id& channelId, Callback callback);
    // Asks the owner to stop sending; once this returns the callback never
    // runs again.
    ~LinkAudioSource();
    LinkAudioSource(const LinkAudioSource&) = delete;
    LinkAudioSource& operator=(const LinkAudioSource&) = delete;

    Id id() const;

    struct Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace corvantine::linkaudio
