// The JACK driver as the device layer offers it: the framework's JACK type,
// with its devices behind one rule. No call reaches the JACK library for a
// client that the library may have freed, or whose server has gone: once a
// server has ended, the library frees every client of the process at the
// next client open anywhere in it (JackServerProbe.h), and the framework's
// device would still call on its client, from its destructor at the latest
// (jack_deactivate on freed memory, at a recovery). Such a device answers as
// the framework's device without a client does (no rates, no channels, no
// open), and its destruction lets the framework's object go unfreed rather
// than have it call on the dead client: a few kilobytes for each server that
// ends under an open device.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

class JackDeviceType : public juce::AudioIODeviceType, private juce::AudioIODeviceType::Listener {
public:
    // `framework` is the framework's own JACK type, which this one wraps.
    explicit JackDeviceType(std::unique_ptr<juce::AudioIODeviceType> framework);
    ~JackDeviceType() override;
    JackDeviceType(const JackDeviceType&) = delete;
    JackDeviceType& operator=(const JackDeviceType&) = delete;

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;

    // Whether a device of this type has lost its client: its server ended
    // (the library's clean-up, or the device's own shutdown notice). False
    // for a device of any other type.
    static bool clientGone(juce::AudioIODevice* device);

private:
    // The framework's device sees its connections change: its type's
    // listeners are this type's.
    void audioDeviceListChanged() override { callDeviceChangeListeners(); }

    std::unique_ptr<juce::AudioIODeviceType> mFramework;
};
