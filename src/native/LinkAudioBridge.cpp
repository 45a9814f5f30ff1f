/*
 * Keeps the list of named audio sinks and the state of the main sink, both guarded by one mutex.
 * The publish switch is an atomic of its own, so it can outlast a reset and let ensureMainSink
 * restore the main sink. Calls for inputs and audio blocks change nothing here and report empty or
 * false results.
 */
#include "LinkAudioBridge.h"

#include "LinkSession.h"

LinkAudioBridge::LinkAudioBridge(corvantine::linkaudio::LinkAudio& linkAudio) : mLinkAudio(linkAudio) {}

// The publish switch is left alone, so a later ensureMainSink can bring the main sink back; the
// named sinks have to be added again.
void LinkAudioBridge::resetForVisibilityChange() {
    std::lock_guard<std::mutex> lk(mMutex);
    mHasMainSink = false;
    mSinks.clear();
}

void LinkAudioBridge::ensureMainSink() {
    std::lock_guard<std::mutex> lk(mMutex);
    if (mAudioPublishEnabled.load(std::memory_order_acquire)) mHasMainSink = true;
}

void LinkAudioBridge::setPublishEnabled(bool publish, bool linkEnabled) {
    mAudioPublishEnabled.store(publish, std::memory_order_release);
    std::lock_guard<std::mutex> lk(mMutex);
    // Both conditions are needed here: publishing switched on while Link is off leaves the main
    // sink unset until ensureMainSink runs.
    mHasMainSink = publish && linkEnabled;
}

std::vector<LinkAudioChannel> LinkAudioBridge::listChannels() { return {}; }
std::vector<LinkAudioInputStatus> LinkAudioBridge::listInputs() { return {}; }

std::vector<ActiveSinkInfo> LinkAudioBridge::listSinks() {
    std::lock_guard<std::mutex> lk(mMutex);
    // Returns a copy made under the lock, so the caller can read it while sinks are added or
    // removed.
    return mSinks;
}

bool LinkAudioBridge::addInput(const std::string&, const std::string&, uint32_t) { return false; }
void LinkAudioBridge::removeInput(const std::string&, const std::string&) {}
void LinkAudioBridge::clearInputs() {}
bool LinkAudioBridge::setInputLatencySeconds(const std::string&, const std::string&, double) { return false; }

bool LinkAudioBridge::addSink(const std::string& name, uint32_t busIdx, uint32_t numChannels) {
    // A sink needs a name, which serves as its key, and is either mono or stereo.
    if (name.empty() || numChannels < 1 || numChannels > 2) return false;
    std::lock_guard<std::mutex> lk(mMutex);
    for (auto& s : mSinks)
        if (s.name == name) {
            // Adding a known name changes its bus and channel count in place, so names stay unique
            // and the sink keeps its position.
            s.busIdx = busIdx;
            s.numChannels = numChannels;
            return true;
        }
    mSinks.push_back({name, busIdx, numChannels, false});
    return true;
}

void LinkAudioBridge::removeSink(const std::string& name) {
    std::lock_guard<std::mutex> lk(mMutex);
    // An unknown name matches nothing and leaves the list as it was.
    std::erase_if(mSinks, [&](const ActiveSinkInfo& s) { return s.name == name; });
}

void LinkAudioBridge::drainInputsToBuses(float*, uint32_t, uint32_t, double, uint64_t) {}

bool LinkAudioBridge::publishAudioBlock(const float*, const float*, uint32_t, double, uint64_t, double) {
    return false;
}

void LinkAudioBridge::publishAuxSinks(const float*, uint32_t, uint32_t, double, uint64_t, double) {}

bool LinkAudioBridge::tryReadSinkCount(uint32_t& count) {
    // Gives up at once when another thread holds the mutex, so the caller does not wait. On false,
    // count is left untouched and must not be taken as a new value.
    std::unique_lock<std::mutex> lk(mMutex, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    count = static_cast<uint32_t>(mSinks.size());
    return true;
}

bool LinkAudioBridge::tryReadInputHealth(InputHealth&) { return false; }
