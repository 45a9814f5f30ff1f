// Audio exchange with Link peers. Until Link Audio is wired in no channel is
// ever announced, so subscriptions are refused and the block operations do
// nothing; the publish flag and the counters behave as the readers expect.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CorvClock.h"

namespace corvantine::linkaudio {
// A forward declaration is enough here because the bridge only stores and takes a reference to
// this type.
class LinkAudio;
}

// The mutex and the reference member make the object neither copyable nor assignable, so hand it
// on by reference or pointer.
class LinkAudioBridge {
public:
    struct InputHealth {
        uint32_t inChannels = 0;
        uint32_t streamRate = 0;
        // Signed, since a stream can run fast or slow: 100 ppm at 48000 Hz is a drift of 4.8
        // frames per second.
        int32_t driftPpm = 0;
        uint32_t bufferedMs = 0;
    };

    // The reference is kept in mLinkAudio for the life of the bridge, so the object passed in must
    // outlive it.
    explicit LinkAudioBridge(corvantine::linkaudio::LinkAudio& linkAudio);

    void resetForVisibilityChange();
    void ensureMainSink();
    void setPublishEnabled(bool publish, bool linkEnabled);
    std::vector<LinkAudioChannel> listChannels();
    std::vector<LinkAudioInputStatus> listInputs();
    std::vector<ActiveSinkInfo> listSinks();
    // An input is identified by peer and channel name together; removeInput and
    // setInputLatencySeconds take the same pair, while a sink goes by its name alone.
    bool addInput(const std::string& peerName, const std::string& channelName, uint32_t busIdx);
    void removeInput(const std::string& peerName, const std::string& channelName);
    void clearInputs();
    bool setInputLatencySeconds(const std::string& peerName, const std::string& channelName, double seconds);
    bool addSink(const std::string& name, uint32_t busIdx, uint32_t numChannels);
    void removeSink(const std::string& name);
    void drainInputsToBuses(float* busPool, uint32_t blockSize, uint32_t numBuses, double sampleRate,
                            uint64_t hostMicros);
    bool publishAudioBlock(const float* left, const float* right, uint32_t numFrames, double sampleRate,
                           uint64_t hostMicros, double quantum);
    void publishAuxSinks(const float* busPool, uint32_t blockSize, uint32_t numBuses, double sampleRate,
                         uint64_t hostMicros, double quantum);
    bool tryReadSinkCount(uint32_t& count);
    bool tryReadInputHealth(InputHealth& out);

    // These two are atomics outside mMutex, so other threads can read them without taking the
    // lock.
    std::atomic<bool> mAudioPublishEnabled{false};
    std::atomic<uint32_t> mLinkAudioUnderruns{0};

private:
    corvantine::linkaudio::LinkAudio& mLinkAudio;
    std::mutex mMutex;
    std::string mMainChannelName = "Main";
    bool mHasMainSink = false;
    std::vector<ActiveSinkInfo> mSinks;
    // Both scratch buffers get their 4096 elements when the object is built. They hold doubles
    // while the block methods take floats, so samples have to be converted one by one, not copied
    // as bytes.
    std::vector<double> mScratchL = std::vector<double>(4096, 0.0);
    std::vector<double> mScratchR = std::vector<double>(4096, 0.0);
};
