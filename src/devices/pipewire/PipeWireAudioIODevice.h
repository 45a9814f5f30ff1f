// One PipeWire stream per direction, bound to a chosen sink and source by
// their serials, or left to the session manager's defaults. Planar float
// samples both ways; in duplex the captured frames reach the callback with
// the next playback buffer through the capture ring.
#pragma once

#include <spa/param/audio/raw.h>

#include <string>
#include <vector>

#include "devices/pipewire/CaptureRing.h"
#include "devices/pipewire/PipeWireDeviceBase.h"
#include "devices/pipewire/PipeWireSystem.h"

class PipeWireAudioIODevice : public PipeWireDeviceBase {
public:
    // Frames per playback buffer, and the size of the input scratch planes.
    static constexpr int kMaxFrames = 8192;
    // Channels per stream: the position table of the format and the capture
    // plane table hold this many.
    static constexpr int kMaxChannels = int(SPA_AUDIO_MAX_CHANNELS);

    PipeWireAudioIODevice(const std::string& name, std::string outputName, std::string inputName, PwNodeInfo outInfo,
                          PwNodeInfo inInfo);
    ~PipeWireAudioIODevice() override;
    PipeWireAudioIODevice(const PipeWireAudioIODevice&) = delete;
    PipeWireAudioIODevice& operator=(const PipeWireAudioIODevice&) = delete;

    juce::StringArray getOutputChannelNames() override { return channelNames(mOutInfo, "Out"); }
    juce::StringArray getInputChannelNames() override { return channelNames(mInInfo, "In"); }
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                      int bufferSizeSamples) override;
    void close() override;

    const std::string& outputNameListed() const { return outputName; }
    const std::string& inputNameListed() const { return inputName; }

    // Channel names from node labels: unnamed or "UNK" channels are numbered.
    static juce::StringArray channelNames(const PwNodeInfo& node, const char* prefix);
    // SPA position of a label such as "FL"; the unknown position when none.
    static uint32_t channelIdFromLabel(const std::string& label);
    static void fillPositions(const PwNodeInfo& node, int channels, uint32_t* positions);

    // Stream events, on the loop and data threads.
    void processPlayback();
    void processCapture();

private:
    // Creates the stream into `slot`, then connects it; the stream stays in
    // `slot` for close to destroy whatever failed.
    void makeStream(bool playback, const PwNodeInfo& node, int channels, pw_stream*& slot, spa_hook& hook,
                    std::string& error);
    std::string waitForStreams();
    // With the loop lock held: both streams destroyed, if there are any.
    void destroyStreams();

    std::string outputName;
    std::string inputName;
    PwNodeInfo mOutInfo;
    PwNodeInfo mInInfo;
    pw_stream* mOutStream = nullptr;
    pw_stream* mInStream = nullptr;
    spa_hook mOutHook{};
    spa_hook mInHook{};
    int mNumOut = 0;
    int mNumIn = 0;
    std::vector<float*> mOutPtrs;
    std::vector<float> mInScratch;
    std::vector<float*> mInScratchPtrs;
    CaptureRing mRing;
};
