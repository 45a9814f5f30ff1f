/*
 * Manages the callback slot, the open state and the node properties that the PipeWire devices
 * share. The callback pointer is swapped under the lock the data threads hold for a cycle, while
 * the callback's own start and stop notices run outside it and so cannot stall the audio. The
 * requested rate and size feed the latency properties, so they must be taken before the properties
 * are built.
 */
#include "devices/pipewire/PipeWireDeviceBase.h"

#include <algorithm>
#include <cstdio>

#include "config/CorvantineEngineConfig.h"
#include "devices/pipewire/PipeWireSystem.h"

std::string pwFraction(int num, int den) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d", num, den);
    return buf;
}

void PipeWireDeviceBase::start(juce::AudioIODeviceCallback* callback) {
    if (!mIsOpen) return;
    juce::AudioIODeviceCallback* previous = nullptr;
    {
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        if (callback == mCallback) return;
        previous = mCallback;
    }
    // The new callback is prepared before it enters the slot, so no cycle can reach it unprepared.
    // The previous one is told to stop only after it has left the slot.
    if (callback != nullptr) callback->audioDeviceAboutToStart(this);
    {
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        mCallback = callback;
    }
    if (previous != nullptr) previous->audioDeviceStopped();
}

void PipeWireDeviceBase::stop() {
    if (mIsOpen) detachCallback();
}

bool PipeWireDeviceBase::isPlaying() {
    const std::lock_guard<std::mutex> sl(mCallbackLock);
    return mCallback != nullptr;
}

// Taking the lock waits for a running cycle to end, so the old callback is not in use when it
// hears that it stopped. With an empty slot nothing happens.
void PipeWireDeviceBase::detachCallback() {
    juce::AudioIODeviceCallback* old = nullptr;
    {
        const std::lock_guard<std::mutex> sl(mCallbackLock);
        std::swap(old, mCallback);
    }
    if (old != nullptr) old->audioDeviceStopped();
}

void PipeWireDeviceBase::takeRequestedFormat(double rate, int frames) {
    mRate = rate > 0 ? int(rate) : 48000;
    mBufFrames = frames > 0 ? frames : 256;
}

void PipeWireDeviceBase::markOpen(int numIn, int numOut) {
    mActiveOut.clear();
    mActiveIn.clear();
    if (numOut > 0) mActiveOut.setRange(0, numOut, true);
    if (numIn > 0) mActiveIn.setRange(0, numIn, true);
    mIsOpen = true;
    mLastError.clear();
}

std::string PipeWireDeviceBase::failWith(const std::string& text) {
    // Closing comes first so that nothing it does can overwrite the error text.
    close();
    mLastError = text;
    return text;
}

pw_properties* PipeWireDeviceBase::nodeProperties(const char* category, const char* role, const char* nodeName) const {
    const PwApi& pw = PipeWireSystem::instance().fns();
    const char* app = cv_app_name();
    pw_properties* props = pw.properties_new("media.type", "Audio", "media.category", category, "media.role", role,
                                             "application.name", app, "node.name", nodeName,
                                             "node.always-process", "true", nullptr);
    if (props == nullptr) return nullptr;
    // With 256 frames at 48000 the latency is "256/48000" and the maximum "2048/48000", since
    // twice 256 is below the floor of 2048; with 2048 frames the maximum becomes 4096.
    pw.properties_set(props, "node.latency", pwFraction(mBufFrames, mRate).c_str());
    pw.properties_set(props, "node.max-latency", pwFraction(std::max(2 * mBufFrames, 2048), mRate).c_str());
    return props;
}
