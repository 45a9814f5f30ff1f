// The "PipeWire" device type: sinks as outputs, sources as inputs, the
// session manager's defaults as "System Default" and the patchbay node as
// "Patchbay (16 ch)", the last entry of both lists.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <vector>

#include "devices/pipewire/PipeWireAudio.h"
#include "devices/pipewire/PipeWireSystem.h"

class PipeWireAudioIODeviceType : public juce::AudioIODeviceType, private juce::AsyncUpdater {
public:
    PipeWireAudioIODeviceType();
    ~PipeWireAudioIODeviceType() override;
    PipeWireAudioIODeviceType(const PipeWireAudioIODeviceType&) = delete;
    PipeWireAudioIODeviceType& operator=(const PipeWireAudioIODeviceType&) = delete;

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;

    // Fills the lists from a graph snapshot; what a scan does once connected.
    void fillFrom(const std::vector<PwNodeInfo>& nodes);

private:
    void handleAsyncUpdate() override;

    juce::StringArray outputNames;
    juce::StringArray inputNames;
    std::vector<PwNodeInfo> mOutputs;
    std::vector<PwNodeInfo> mInputs;
};
