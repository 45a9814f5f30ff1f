/*
 * Lets the framework fill the list, then wraps its JACK entry, if there is one.
 */
#include "devices/HostDeviceManager.h"

#include <memory>

#include "devices/JackDeviceType.h"

void HostDeviceManager::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) {
    juce::AudioDeviceManager::createAudioDeviceTypes(types);
    for (int i = 0; i < types.size(); ++i) {
        if (types[i]->getTypeName() != "JACK") continue;
        // Taken out undeleted, since the wrapper put back at the same index owns it.
        std::unique_ptr<juce::AudioIODeviceType> framework(types.removeAndReturn(i));
        types.insert(i, new JackDeviceType(std::move(framework)));
        break;
    }
}
