// The JACK driver as the device layer offers it: the framework's JACK type,
// with its devices behind one rule. No call reaches the JACK library for a
// client that the library may have freed, or whose server has gone: once a
// server has ended, the library frees every client of the process at the
// next client open anywhere in it (JackServerProbe.h), and the framework's
// device would still call on its client, from its destructor at the latest
// (jack_deactivate on freed memory, at a recovery). Such a device answers as
// the framework's device without a client does (no rates, no channels, no
// open). When the framework's device itself may be freed is one rule of
// JackDeviceType.cpp: what is kept unfreed for a while is what was open
// when a server last ended, and the framework's type lives as long as the
// last of its devices.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <memory>

namespace tavomir::device {

// What becomes of a framework JACK device once its wrapper is destroyed:
// freed at once (its client lives and its destructor closes it, or it heard
// its server end and the library has freed the client since), kept until the
// library's next clean-up frees the client it dropped when it heard its end,
// or kept for good (the library freed the client under it, and its
// destructor would call on that).
enum class FrameworkDeviceFate : int32_t { FreeNow = 0, KeepUntilCleanUp = 1, KeepForGood = 2 };
FrameworkDeviceFate frameworkDeviceFate(bool heardItsEnd, bool clientFreedByLibrary);
// A device kept until a clean-up, kept while the clean-ups counted
// `cleanupsWhenKept`, may be freed once they count `cleanupsNow`.
bool keptDeviceMayGo(uint64_t cleanupsWhenKept, uint64_t cleanupsNow);

}  // namespace tavomir::device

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
    // Whether the device, or the type, is this JACK driver's: only then is
    // the JACK server's own socket asked after it.
    static bool isJack(juce::AudioIODevice* device);
    static bool isJack(juce::AudioIODeviceType* type);
    // Whether a device of this type is open now; any thread.
    static bool anyOpen();

private:
    // The framework's device sees its connections change: its type's
    // listeners are this type's.
    void audioDeviceListChanged() override { callDeviceChangeListeners(); }

    // Shared with its devices, which may outlive this type.
    std::shared_ptr<juce::AudioIODeviceType> mFramework;
};
