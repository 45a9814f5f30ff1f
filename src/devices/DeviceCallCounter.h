// Counts an open device's calls while the engine's own callback is not
// attached to it, and plays silence meanwhile: whether a device that has
// just opened, or that stalled, calls back, and whether its driver told it
// stopped (or it was detached) since. Any thread may read both.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>

class DeviceCallCounter : public juce::AudioIODeviceCallback {
public:
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override {
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr) juce::FloatVectorOperations::clear(outputs[c], numSamples);
        mCalls.fetch_add(1, std::memory_order_acq_rel);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override { mStopped.store(true, std::memory_order_release); }

    uint32_t calls() const { return mCalls.load(std::memory_order_acquire); }
    bool stopped() const { return mStopped.load(std::memory_order_acquire); }
    void reset() {
        mCalls.store(0, std::memory_order_release);
        mStopped.store(false, std::memory_order_release);
    }

private:
    std::atomic<uint32_t> mCalls{0};
    std::atomic<bool> mStopped{false};
};
