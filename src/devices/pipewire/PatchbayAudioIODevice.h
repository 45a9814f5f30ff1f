// One duplex DSP node with up to 16 mono ports per direction, free for any
// patchbay to connect; its first two ports of each side follow the default
// sink and source by links of its own.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "devices/pipewire/PipeWireDeviceBase.h"
#include "devices/pipewire/PipeWireSystem.h"

class PatchbayAudioIODevice : public PipeWireDeviceBase {
public:
    static constexpr int kMaxPorts = 16;
    static constexpr int kMaxFrames = 8192;

    struct PortData {
        int32_t index;
    };
    struct AutoLinks {
        uint32_t targetNode = kPwInvalidId;
        std::vector<pw_proxy*> proxies;
    };

    PatchbayAudioIODevice();
    ~PatchbayAudioIODevice() override;
    PatchbayAudioIODevice(const PatchbayAudioIODevice&) = delete;
    PatchbayAudioIODevice& operator=(const PatchbayAudioIODevice&) = delete;

    juce::StringArray getOutputChannelNames() override { return portNames("out_"); }
    juce::StringArray getInputChannelNames() override { return portNames("in_"); }
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                      int bufferSizeSamples) override;
    void close() override;

    // Filter events, on the data thread.
    void process(spa_io_position* position);

private:
    static juce::StringArray portNames(const char* prefix);
    std::string waitForFilter();
    void refreshLinks();
    void relinkSide(AutoLinks& links, bool outputSide);
    void dropLinks(AutoLinks& links);
    pw_proxy* makeLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
    // With the loop lock held: the links and the filter destroyed, if any.
    void destroyFilter();

    pw_filter* mFilter = nullptr;
    spa_hook mFilterHook{};
    uint32_t mNodeId = kPwInvalidId;
    int mNumOut = 0;
    int mNumIn = 0;
    std::atomic<bool> mClosing{false};
    std::atomic<int32_t> mObservedRate{0};
    std::vector<PortData*> mOutPorts;
    std::vector<PortData*> mInPorts;
    std::vector<const float*> mInPtrs;
    std::vector<float*> mOutPtrs;
    std::vector<float> mZeroPlane;
    std::vector<float> mTrashPlane;
    AutoLinks mOutLinks;
    AutoLinks mInLinks;
};
