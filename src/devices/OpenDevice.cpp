/*
 * Turns a request into a single setup call on the device manager. The driver is matched by type
 * name and scanned, and the scanned lists fill in device names left empty. Each early exit returns
 * its reason as text, and the last step hands back the manager's own error.
 */
#include "devices/OpenDevice.h"

#include "devices/JackServerProbe.h"
#include "devices/JackServerSocket.h"

juce::String openAudioDevice(juce::AudioDeviceManager& manager, const AudioDeviceRequest& request) {
    const auto& types = manager.getAvailableDeviceTypes();
    juce::AudioIODeviceType* type = nullptr;
    for (auto* t : types)
        if (request.typeName.isEmpty() || t->getTypeName() == request.typeName) {
            type = t;
            break;
        }
    if (type == nullptr) return "no audio driver named '" + request.typeName + "'";

    // An ALSA device may be a JACK client in disguise.
    tavomir::device::prepareJackClientOpen();
    manager.setCurrentAudioDeviceType(type->getTypeName(), true);
    type->scanForDevices();

    const juce::StringArray outs = type->getDeviceNames(false);
    const juce::StringArray ins = type->getDeviceNames(true);
    auto pick = [type](const juce::StringArray& names, const juce::String& wanted, bool input) {
        if (wanted.isNotEmpty()) return wanted;
        const int i = type->getDefaultDeviceIndex(input);
        // With an empty list and an index of -1 this reads names[0], which StringArray answers
        // with an empty string, caught below.
        return names[i >= 0 ? i : 0];
    };

    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = request.numOutputChannels > 0 ? pick(outs, request.outputDevice, false) : "";
    setup.inputDeviceName = request.numInputChannels > 0 ? pick(ins, request.inputDevice, true) : "";
    // Given two empty names, the manager would close its device and report success.
    if (setup.outputDeviceName.isEmpty() && setup.inputDeviceName.isEmpty())
        return "no " + type->getTypeName() + " device available";
    setup.sampleRate = request.sampleRate;
    setup.bufferSize = request.bufferSize;
    // Left true, these flags would make the manager replace the channel masks set below.
    setup.useDefaultOutputChannels = false;
    setup.useDefaultInputChannels = false;
    // Two channels set bits 0 and 1; a negative count sets none.
    setup.outputChannels.setRange(0, std::max(request.numOutputChannels, 0), true);
    setup.inputChannels.setRange(0, std::max(request.numInputChannels, 0), true);
    return manager.setAudioDeviceSetup(setup, true);
}
