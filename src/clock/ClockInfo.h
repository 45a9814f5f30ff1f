// What the clock facade reports and is told, apart from the facade so that
// the parts behind it (the Link session, the Link Audio bridge, the MIDI
// timelines) speak of it without the facade's header: Link's visibility, its
// peers, the clock timelines, and Link Audio's channels, inputs and sinks.
#pragma once

#include <cstdint>
#include <string>

enum class LinkVisibility : int { Off = 0, LoopbackOnly = 1, NetworkWide = 2 };

struct TimelineInfo {
    std::string name;
    std::string raw;
    double bpm = 0.0;
    bool clocking = false;
    bool stale = false;
    bool primary = false;
};

struct PeerInfo {
    std::string nodeId;
    std::string gatewayIp;
    std::string measurementIp;
    uint16_t measurementPort = 0;
    std::string audioIp;
    uint16_t audioPort = 0;
    bool isLoopback = false;
};

struct LinkAudioChannel {
    std::string channelId;
    std::string channelName;
    std::string peerId;
    std::string peerName;
};

enum class LinkAudioConnectionState : int { NotSubscribed = 0, Connecting = 1, Connected = 2, Dropout = 3 };

struct LinkAudioInputStatus {
    std::string peerName;
    std::string channelName;
    uint32_t busIdx = 0;
    uint32_t sampleRate = 0;
    uint32_t sourceNumChannels = 0;
    float bufferedSeconds = 0.f;
    LinkAudioConnectionState state = LinkAudioConnectionState::NotSubscribed;
    uint64_t droppedSourceBuffers = 0;
    uint64_t networkGapBuffers = 0;
    uint64_t totalSourceBufferCalls = 0;
    uint64_t duplicateCountCalls = 0;
    double latencySeconds = 0.0;
    // Moves of the sender's timeline or this node's played across, blocks
    // left unfilled while the peer sent nothing, blocks left unfilled while
    // the stream began again (a refill), and moves that cost audio.
    uint64_t seams = 0;
    uint64_t absentBlocks = 0;
    uint64_t refillBlocks = 0;
    uint64_t lostSeams = 0;
};

struct ActiveSinkInfo {
    std::string name;
    uint32_t busIdx = 0;
    uint32_t numChannels = 0;
    bool hasSubscriber = false;
};
