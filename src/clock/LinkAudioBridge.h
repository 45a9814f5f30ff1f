// Audio exchange with Link peers: the engine's main output published as the
// channel "Main", auxiliary sinks publishing one bus or a pair of buses under
// a client's name, and inputs that render a peer's channel into a bus pair at
// the start of every block. The gateway thread configures; the audio thread
// only try-locks and skips its work while a lock is held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock/ClockInfo.h"
#include "clock/LinkAudioInputRenderer.h"
#include "clock/linkaudio/LinkAudio.h"

// A float sample as a 16-bit Link Audio sample: clipped, then rounded to the
// nearest step with halves away from zero.
int16_t linkAudioSampleFromFloat(float x);

class LinkAudioBridge {
public:
    struct InputHealth {
        uint32_t inChannels = 0;
        uint32_t streamRate = 0;
        int32_t driftPpm = 0;
        uint32_t bufferedMs = 0;
    };

    static constexpr std::size_t kSinkMaxSamples = 4096;
    static constexpr uint32_t kDrainScratchFrames = 4096;
    static constexpr double kMaxLinkAudioInputLatencySeconds = 2.0;
    // Each sink and input costs the network and the audio thread work; a
    // client cannot make an unbounded number of them.
    static constexpr std::size_t kMaxSinks = 64;
    static constexpr std::size_t kMaxInputs = 64;

    explicit LinkAudioBridge(corvantine::linkaudio::LinkAudio& linkAudio);
    ~LinkAudioBridge();
    LinkAudioBridge(const LinkAudioBridge&) = delete;
    LinkAudioBridge& operator=(const LinkAudioBridge&) = delete;

    // Gateway thread.
    void setPublishEnabled(bool publish, bool linkEnabled);
    bool isPublishEnabled() const { return mAudioPublishEnabled.load(std::memory_order_acquire); }
    void ensureMainSink();
    bool hasMainSink();
    bool addSink(const std::string& name, uint32_t busIdx, uint32_t numChannels);
    void removeSink(const std::string& name);
    std::vector<ActiveSinkInfo> listSinks();
    std::vector<LinkAudioChannel> listChannels();
    void resetForVisibilityChange();

    bool addInput(const std::string& peerName, const std::string& channelName, uint32_t busIdx);
    void removeInput(const std::string& peerName, const std::string& channelName);
    void clearInputs();
    bool setInputLatencySeconds(const std::string& peerName, const std::string& channelName, double seconds);
    std::vector<LinkAudioInputStatus> listInputs();

    // Audio thread: never blocks, never allocates.
    bool publishAudioBlock(const float* left, const float* right, uint32_t numFrames, uint32_t sampleRate,
                           uint64_t hostMicros, double quantum);
    void publishAuxSinks(const float* busPool, uint32_t blockSize, uint32_t numBuses, uint32_t sampleRate,
                         uint64_t hostMicros, double quantum);
    // Each bus it fills is handed to markFilled, so that the block's readers
    // take what stands in it (the world's bus marks are the block's to set).
    void drainInputsToBuses(float* busPool, uint32_t blockSize, uint32_t numBuses, uint32_t sampleRate,
                            uint64_t hostMicros, void (*markFilled)(uint32_t bus));
    // Every change of the list stores its new size before the lock is let
    // go: the count is the list's without taking the lock.
    bool tryReadSinkCount(uint32_t& out) {
        out = mAuxSinkCount.load(std::memory_order_acquire);
        return true;
    }
    bool tryReadInputHealth(InputHealth& out) {
        // No input: the figures of an empty list, without the lock.
        if (!hasInputs()) {
            out = InputHealth{};
            return true;
        }
        return tryReadListedInputHealth(out);
    }
    uint32_t underruns() const { return mLinkAudioUnderruns.load(std::memory_order_acquire); }
    // Whether a block has anything to drain, publish on the main channel
    // (as far as a lock-free read can tell) or publish on auxiliary sinks:
    // idle, a block learns it from these words alone.
    bool hasInputs() const { return mInputSubCount.load(std::memory_order_acquire) != 0; }
    bool mayPublishMain() const { return mHasSink.load(std::memory_order_acquire); }
    bool hasAuxSinks() const { return mAuxSinkCount.load(std::memory_order_acquire) != 0; }

private:
    struct ActiveSink {
        std::string name;
        uint32_t busIdx = 0;
        uint32_t numChannels = 1;
        std::unique_ptr<corvantine::linkaudio::LinkAudioSink> sink;
        bool hasSubscriber = false;
    };
    struct InputSubscription {
        std::unique_ptr<LinkAudioInputRenderer> renderer;
        uint32_t busIdx = 0;
        std::string peerName;
        std::string channelName;
        corvantine::linkaudio::Id channelId{};
        // The channel it left while that was still listed and its peer was
        // quiet: never taken again.
        std::optional<corvantine::linkaudio::Id> leftId;
    };
    // The entry with these names (the last one), and whether another entry's
    // bus pair overlaps the requested one; call under mInputSubMutex.
    struct InputScan {
        InputSubscription* existing = nullptr;
        bool overlap = false;
    };
    bool tryReadListedInputHealth(InputHealth& out);
    InputScan scanInputs(const std::string& peerName, const std::string& channelName, uint32_t busIdx);
    // Link's network thread: an input whose channel id left the list, or
    // whose peer has gone quiet while another channel carries its names,
    // follows its names to that channel.
    void followChannelsByName();

    // The words the audio thread reads every block, first and together: the
    // block starts with its caches cold, and each line it touches costs it a
    // miss. But for the underrun count, which the audio thread keeps itself,
    // they change only when a client reconfigures the bridge.
    //
    // Whether mSink holds a sink, as the last holder of mSinkMutex left it:
    // while nothing is published the audio thread reads this word, not the
    // lock's.
    std::atomic<bool> mHasSink{false};
    std::atomic<bool> mAudioPublishEnabled{false};
    std::atomic<uint32_t> mInputSubCount{0};
    std::atomic<uint32_t> mAuxSinkCount{0};
    std::atomic<uint32_t> mLinkAudioUnderruns{0};

    const std::string mChannelNameCache = "Main";
    corvantine::linkaudio::LinkAudio& mLink;
    std::optional<corvantine::linkaudio::LinkAudioSink> mSink;
    std::mutex mSinkMutex;
    std::vector<InputSubscription> mInputSubs;
    // Held by whoever changes the inputs (the gateway thread, and Link's
    // network thread following a channel to its new id), around
    // mInputSubMutex, the one the audio thread tries.
    std::mutex mInputConfigMutex;
    std::mutex mInputSubMutex;
    std::mutex mAuxSinksMutex;
    std::vector<ActiveSink> mAuxSinks;
    std::array<double, kDrainScratchFrames> mDrainScratchL{};
    std::array<double, kDrainScratchFrames> mDrainScratchR{};
};
