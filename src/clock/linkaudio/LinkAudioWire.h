// The Link Audio datagrams: their layouts, an encoder per message and one
// strict parser for all of them. Every datagram starts with a 20-byte header
// (magic, type, ttl, group, sender node id); all but audio buffers carry
// key/size/value entries, audio buffers a fixed body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvantine::linkaudio {
// As in LinkAudio.h; repeated so that the codec stands alone.
using Id = std::array<uint8_t, 8>;
}  // namespace corvantine::linkaudio

namespace corvantine::linkaudio::wire {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kMaxDatagram = 1200;
// Payload bytes per announcement datagram, the ping entry included.
constexpr std::size_t kAnnouncementBudget = 1176;
constexpr std::size_t kMaxByeIds = 146;
// Sample bytes per audio datagram a sender cuts.
constexpr std::size_t kSampleBudget = 502;
// Chunks that fit one datagram at most: 48 + 26 C <= 1200.
constexpr std::size_t kMaxChunks = 44;
constexpr std::size_t kMaxNameBytes = 256;
constexpr uint8_t kCodecPcm16 = 1;
constexpr uint8_t kRequestTtl = 5;

enum class Type : uint8_t { Announcement = 1, Byes = 2, Pong = 3, Request = 4, StopRequest = 5, Audio = 6 };

struct ChannelEntry {
    std::string name;
    Id id{};
    bool operator==(const ChannelEntry&) const = default;
};

struct Announcement {
    Id session{};
    std::string peerName;
    std::vector<ChannelEntry> channels;
    std::optional<int64_t> ping;
};

struct Chunk {
    uint64_t count = 0;
    uint16_t frames = 0;
    int64_t beat = 0;   // µbeats
    int64_t tempo = 0;  // µs per beat
    bool operator==(const Chunk&) const = default;
};

struct Audio {
    Id channel{};
    Id session{};
    std::array<Chunk, kMaxChunks> chunks{};
    std::size_t numChunks = 0;
    uint32_t sampleRate = 0;
    uint8_t numChannels = 0;
    // Big-endian samples inside the parsed datagram, chunk after chunk.
    const uint8_t* samples = nullptr;
    std::size_t numSampleBytes = 0;
};

// A datagram that passed every check; only the part of its type is filled.
struct Datagram {
    Type type{};
    uint8_t ttl = 0;
    Id sender{};
    Announcement announcement;
    std::vector<Id> byes;
    int64_t ping = 0;   // pong
    Id channelId{};     // request and stop request
    Audio audio;
};

// Nothing for anything that is not a well-formed Link Audio datagram of a
// known type from group 0: the caller drops and counts it.
std::optional<Datagram> parse(const uint8_t* data, std::size_t size);

// One announcement round's datagrams to one receiver: the list split to the
// budget, the ping in the first.
std::vector<Bytes> encodeAnnouncement(const Id& sender, const Announcement& a);
// Split at kMaxByeIds ids per datagram.
std::vector<Bytes> encodeByes(const Id& sender, const std::vector<Id>& channels);
Bytes encodePong(const Id& sender, int64_t ping);
Bytes encodeRequest(const Id& sender, const Id& channel);
Bytes encodeStopRequest(const Id& sender, const Id& channel);
// `samples`: host-order int16, interleaved, as many as the chunks' frames
// times `numChannels`.
Bytes encodeAudio(const Id& sender, const Id& channel, const Id& session, const Chunk* chunks, std::size_t numChunks,
                  uint32_t sampleRate, uint8_t numChannels, const int16_t* samples);

// The longest prefix of `name` of at most kMaxNameBytes bytes that does not
// end inside a UTF-8 sequence.
std::string clipName(const std::string& name);

}  // namespace corvantine::linkaudio::wire
