// Device-layer basics the audio callback relies on: the block-length choice
// and opening a device of a named driver with the framework's device manager.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include "devices/DevicePolicy.h"

struct AudioDeviceRequest {
    juce::String typeName;      // driver, e.g. "ALSA" or "JACK"; empty: the manager's first
    juce::String outputDevice;  // empty: the driver's default
    juce::String inputDevice;   // empty: the driver's default (only used with inputs)
    double sampleRate = 0.0;    // 0: the device's choice
    int bufferSize = 0;         // 0: the device's choice
    int numOutputChannels = 2;
    int numInputChannels = 0;
};

// Opens the requested device on manager (building its driver list first).
// Returns an empty string on success, else the reason it failed.
juce::String openAudioDevice(juce::AudioDeviceManager& manager, const AudioDeviceRequest& request);
