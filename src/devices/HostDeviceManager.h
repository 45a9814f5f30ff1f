// The framework's device manager with the program's own JACK type in place
// of the framework's (JackDeviceType.h); every other type as the framework
// makes it.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

class HostDeviceManager : public juce::AudioDeviceManager {
protected:
    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};
