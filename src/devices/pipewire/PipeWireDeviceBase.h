// What the PipeWire stream and patchbay devices share: the offered rates and
// sizes, the open state and masks, and the callback slot that the data
// threads run under its lock.
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <pipewire/pipewire.h>

#include <atomic>
#include <mutex>
#include <string>

class PipeWireDeviceBase : public juce::AudioIODevice {
public:
    PipeWireDeviceBase(const juce::String& name) : juce::AudioIODevice(name, "PipeWire") {}

    juce::Array<double> getAvailableSampleRates() override { return {44100, 48000, 88200, 96000, 176400, 192000}; }
    juce::Array<int> getAvailableBufferSizes() override { return {32, 64, 128, 256, 512, 1024, 2048, 4096}; }
    int getDefaultBufferSize() override { return 256; }
    bool isOpen() override { return mIsOpen.load(); }
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override { return mLastError; }
    int getCurrentBufferSizeSamples() override { return mBufFrames; }
    double getCurrentSampleRate() override { return mRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return mActiveOut; }
    juce::BigInteger getActiveInputChannels() const override { return mActiveIn; }
    int getOutputLatencyInSamples() override { return mBufFrames; }
    int getInputLatencyInSamples() override { return mBufFrames; }

protected:
    // Highest set bit + 1; 0 for an empty mask.
    static int channelsFromMask(const juce::BigInteger& mask) { return mask.getHighestBit() + 1; }
    // Rate and size as asked, with the defaults for values not above 0.
    void takeRequestedFormat(double rate, int frames);
    // Detaches the callback and tells it so, outside the lock.
    void detachCallback();
    // Bits 0 to n-1 of each mask; marks the device open.
    void markOpen(int numIn, int numOut);
    // "media.*", "application.name", "node.name", "node.always-process" and
    // the latency pair shared by every node this program makes.
    pw_properties* nodeProperties(const char* category, const char* role, const char* nodeName) const;
    std::string failWith(const std::string& text);

    int mRate = 48000;
    int mBufFrames = 256;
    // Cleared on the loop thread too, when the daemon goes away.
    std::atomic<bool> mIsOpen{false};
    juce::String mLastError;
    juce::BigInteger mActiveOut, mActiveIn;
    juce::AudioIODeviceCallback* mCallback = nullptr;
    // Held by the data threads for their whole cycle; the open and close
    // paths change what the cycle reads under it. A lock of the standard
    // library's, not JUCE's: the thread checker sees JUCE's lock only
    // through JUCE's uninstrumented code, whose races on it the lane's
    // suppressions name, and those would hide a race on this one.
    std::mutex mCallbackLock;
};

// "%d/%d" into a 64-byte buffer, as the latency properties want it.
std::string pwFraction(int num, int den);
