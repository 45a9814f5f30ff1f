/*
 * Carries audio between the engine's blocks and Link Audio in both directions. Outgoing blocks
 * become 16-bit samples in a main sink or in named sinks fed from the bus pool; incoming channels
 * are rendered by subscriptions and written over pairs of buses. Control calls change sinks and
 * subscriptions under mutexes, while the per-block calls check an atomic flag or count and then
 * only try the lock, giving up the block if it is taken. Where both input locks are held, the
 * configuration lock comes before the list lock.
 */
#include "clock/LinkAudioBridge.h"

#include <time.h>

#include <algorithm>
#include <cmath>


using corvantine::linkaudio::LinkAudioSink;
using corvantine::linkhost::Micros;

// Scales by 32768 and rounds to nearest: 0.5 gives 16384, -1.0 gives -32768, and 1.0 is held at
// 32767 because 32768 does not fit. NaN is caught first, since it would fail both range
// comparisons and reach the rounding.
int16_t linkAudioSampleFromFloat(float x) {
    if (std::isnan(x)) return 0;
    if (x < -1.0f) return -32768;
    if (x > 32767.0f / 32768.0f) return 32767;
    return int16_t(std::lroundf(x * 32768.0f));
}

namespace link_audio_bridge_file {
namespace {

// Whole microseconds, rounded down: 2 s and 1500 ns give 2000001. It is the same clock and
// arithmetic as CorvClockLink::linkClockMicrosRaw, so the two readings can be compared.
uint64_t monotonicRawMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) / 1000ull;
}

// Zero stands for "no time given" and is replaced by the clock's reading at the call.
uint64_t orNow(uint64_t hostMicros) { return hostMicros != 0 ? hostMicros : monotonicRawMicros(); }

}  // namespace
}  // namespace link_audio_bridge_file

LinkAudioBridge::LinkAudioBridge(corvantine::linkaudio::LinkAudio& linkAudio) : mLink(linkAudio) {
    mLink.setChannelsChangedCallback([this] { followChannelsByName(); });
    // A peer that goes quiet changes no list: whether its input moves on is
    // looked at again while Link Audio runs.
    mLink.setChannelsWatchCallback([this] {
        if (hasInputs()) followChannelsByName();
    });
}

// Returns once a call in progress is over, so none reaches a bridge half gone.
LinkAudioBridge::~LinkAudioBridge() {
    // Both callbacks capture `this`, so they are cleared in the body, before the members they use
    // are destroyed.
    mLink.setChannelsWatchCallback({});
    mLink.setChannelsChangedCallback({});
}

// ---- publishing ----

void LinkAudioBridge::setPublishEnabled(bool publish, bool linkEnabled) {
    // A repeated request must not rebuild a sink that is already streaming.
    if (publish == mAudioPublishEnabled.load(std::memory_order_acquire)) return;
    // Stored even while Link is off, so that ensureMainSink can act on the choice later.
    mAudioPublishEnabled.store(publish, std::memory_order_release);
    if (!linkEnabled) return;  // the sink follows at the next visibility change
    if (publish) {
        std::lock_guard<std::mutex> lk(mSinkMutex);
        mSink.reset();
        mSink.emplace(mLink, mChannelNameCache, kSinkMaxSamples);
        // Raised only once the sink exists. A block that sees the flag still checks the sink again
        // under the lock.
        mHasSink.store(true, std::memory_order_release);
        return;
    }
    {
        // Turning publishing off drops the named sinks too, and turning it on again does not bring
        // them back. The inner scope releases this lock before the main sink's is taken, so the
        // two are not held together.
        std::lock_guard<std::mutex> lk(mAuxSinksMutex);
        mAuxSinks.clear();
        mAuxSinkCount.store(0, std::memory_order_release);
    }
    std::lock_guard<std::mutex> lk(mSinkMutex);
    mSink.reset();
    mHasSink.store(false, std::memory_order_release);
}

// Makes the main sink anew, replacing one that exists, under the cached channel name. Does nothing
// while publishing is off.
void LinkAudioBridge::ensureMainSink() {
    if (!isPublishEnabled()) return;
    std::lock_guard<std::mutex> lk(mSinkMutex);
    mSink.reset();
    mSink.emplace(mLink, mChannelNameCache, kSinkMaxSamples);
    mHasSink.store(true, std::memory_order_release);
}

bool LinkAudioBridge::hasMainSink() {
    std::lock_guard<std::mutex> lk(mSinkMutex);
    return mSink.has_value();
}

// The name is the key: adding it again replaces that sink in place, even when the list is full.
// Returns false for a channel count other than 1 or 2, or for a new name once kMaxSinks exist. The
// bus index is not checked against the pool here; publishAuxSinks skips a sink that does not fit.
bool LinkAudioBridge::addSink(const std::string& name, uint32_t busIdx, uint32_t numChannels) {
    if (numChannels != 1 && numChannels != 2) return false;
    // Built before the lock is taken, so that blocks published meanwhile do not find it held.
    // Being declared first, it is also destroyed after the lock is released if the sink is
    // refused.
    auto sink = std::make_unique<LinkAudioSink>(mLink, name, kSinkMaxSamples);
    std::lock_guard<std::mutex> lk(mAuxSinksMutex);
    for (ActiveSink& s : mAuxSinks)
        if (s.name == name) {
            s.busIdx = busIdx;
            s.numChannels = numChannels;
            // The old sink is destroyed here under the lock, when no block can be holding one of
            // its buffers.
            s.sink = std::move(sink);
            s.hasSubscriber = false;
            return true;
        }
    if (mAuxSinks.size() >= kMaxSinks) return false;
    mAuxSinks.push_back(ActiveSink{name, busIdx, numChannels, std::move(sink), false});
    mAuxSinkCount.store(uint32_t(mAuxSinks.size()), std::memory_order_release);
    return true;
}

void LinkAudioBridge::removeSink(const std::string& name) {
    std::lock_guard<std::mutex> lk(mAuxSinksMutex);
    std::erase_if(mAuxSinks, [&](const ActiveSink& s) { return s.name == name; });
    mAuxSinkCount.store(uint32_t(mAuxSinks.size()), std::memory_order_release);
}

// hasSubscriber is what the last block to reach that sink found, not a fresh query.
std::vector<ActiveSinkInfo> LinkAudioBridge::listSinks() {
    std::lock_guard<std::mutex> lk(mAuxSinksMutex);
    std::vector<ActiveSinkInfo> rows;
    rows.reserve(mAuxSinks.size());
    for (const ActiveSink& s : mAuxSinks) rows.push_back({s.name, s.busIdx, s.numChannels, s.hasSubscriber});
    return rows;
}

std::vector<LinkAudioChannel> LinkAudioBridge::listChannels() {
    std::vector<LinkAudioChannel> rows;
    for (const auto& c : mLink.channels())
        rows.push_back({corvantine::linkaudio::hexId(c.id), c.name, corvantine::linkaudio::hexId(c.peerId),
                        c.peerName});
    return rows;
}

// Drops the inputs, the named sinks and the main sink, releasing each lock before the next is
// taken. The publish flag stays as it was, so ensureMainSink can make the main sink again; inputs
// and named sinks have to be added anew.
void LinkAudioBridge::resetForVisibilityChange() {
    clearInputs();
    {
        std::lock_guard<std::mutex> lk(mAuxSinksMutex);
        mAuxSinks.clear();
        mAuxSinkCount.store(0, std::memory_order_release);
    }
    std::lock_guard<std::mutex> lk(mSinkMutex);
    mSink.reset();
    mHasSink.store(false, std::memory_order_release);
}

// Sends one block to the main sink, as mono when `right` is null. False means that nothing was
// sent: no sink, the lock taken, no buffer, a buffer too small, or a refused commit.
bool LinkAudioBridge::publishAudioBlock(const float* left, const float* right, uint32_t numFrames,
                                        uint32_t sampleRate, uint64_t hostMicros, double quantum) {
    // A sink made after this read takes its first block next time, as it
    // would while the lock below is held.
    if (!mHasSink.load(std::memory_order_acquire)) return false;
    std::unique_lock<std::mutex> lk(mSinkMutex, std::try_to_lock);
    if (!lk.owns_lock() || !mSink || !left) return false;
    // Declared after the lock, so the handle is given back before the lock is released and cannot
    // outlive its sink.
    LinkAudioSink::BufferHandle buf = mSink->retainBuffer();
    if (!buf) return false;
    const std::size_t channels = right ? 2 : 1;
    // The limit counts samples over both channels: 512 stereo frames need room for 1024.
    if (buf.maxNumSamples < channels * numFrames) return false;  // dropping the handle gives it back unsent
    if (right) {
        for (uint32_t i = 0; i < numFrames; ++i) {
            buf.samples[2 * i] = linkAudioSampleFromFloat(left[i]);
            buf.samples[2 * i + 1] = linkAudioSampleFromFloat(right[i]);
        }
    } else {
        for (uint32_t i = 0; i < numFrames; ++i) buf.samples[i] = linkAudioSampleFromFloat(left[i]);
    }
    const auto state = mLink.captureAudioSessionState();
    const double beat = state.beatAtTime(Micros(int64_t(link_audio_bridge_file::orNow(hostMicros))), quantum);
    return buf.commit(state, beat, quantum, numFrames, channels, sampleRate);
}

void LinkAudioBridge::publishAuxSinks(const float* busPool, uint32_t blockSize, uint32_t numBuses,
                                      uint32_t sampleRate, uint64_t hostMicros, double quantum) {
    if (!busPool || mAuxSinkCount.load(std::memory_order_acquire) == 0) return;
    std::unique_lock<std::mutex> lk(mAuxSinksMutex, std::try_to_lock);
    if (!lk.owns_lock() || mAuxSinks.empty()) return;
    // One captured state and one beat serve the whole loop, so the sinks of a block carry the same
    // position.
    const auto state = mLink.captureAudioSessionState();
    const double beat = state.beatAtTime(Micros(int64_t(link_audio_bridge_file::orNow(hostMicros))), quantum);
    for (ActiveSink& s : mAuxSinks) {
        // Added in 64 bits so that a huge index cannot wrap and pass. With 16 buses, a stereo sink
        // at 15 is skipped (17 > 16) while a mono one at 15 fits.
        if (uint64_t(s.busIdx) + s.numChannels > numBuses) continue;
        LinkAudioSink::BufferHandle buf = s.sink->retainBuffer();
        // Getting no buffer is taken to mean that nobody is listening; it costs no conversion and
        // shows up in listSinks.
        if (!buf) {
            s.hasSubscriber = false;
            continue;
        }
        s.hasSubscriber = true;
        if (buf.maxNumSamples < std::size_t(blockSize) * s.numChannels) continue;
        // The pool holds each bus as blockSize consecutive floats: with blocks of 128, bus 3
        // starts at 384 and its right-hand partner at 512.
        const float* l = busPool + std::size_t(s.busIdx) * blockSize;
        if (s.numChannels == 2) {
            const float* r = l + blockSize;
            for (uint32_t i = 0; i < blockSize; ++i) {
                buf.samples[2 * i] = linkAudioSampleFromFloat(l[i]);
                buf.samples[2 * i + 1] = linkAudioSampleFromFloat(r[i]);
            }
        } else {
            for (uint32_t i = 0; i < blockSize; ++i) buf.samples[i] = linkAudioSampleFromFloat(l[i]);
        }
        buf.commit(state, beat, quantum, blockSize, s.numChannels, sampleRate);
    }
}

// ---- inputs ----

LinkAudioBridge::InputScan LinkAudioBridge::scanInputs(const std::string& peerName, const std::string& channelName,
                                                      uint32_t busIdx) {
    // `existing` points into mInputSubs, so it holds only while the list cannot change. The loop
    // goes on after a match, because an overlap may come later in the list.
    InputScan scan;
    for (InputSubscription& s : mInputSubs) {
        if (s.peerName == peerName && s.channelName == channelName) {
            scan.existing = &s;
            continue;
        }
        // An input fills busIdx and the bus after it, so two collide when their indices differ by
        // at most one: a new input at 4 collides with 3, 4 and 5 but not with 6. The input's own
        // entry was skipped above, so it may move by a single bus.
        if (uint64_t(busIdx) + 1 >= s.busIdx && uint64_t(s.busIdx) + 1 >= busIdx) scan.overlap = true;
    }
    return scan;
}

// Subscribes a channel that is listed now, the first match if names repeat, and writes it to
// busIdx and the next bus. Returns false if it is not listed, if its buses overlap another
// input's, or if the list is full. The checks run twice, because the renderer is built between
// them with no lock held.
bool LinkAudioBridge::addInput(const std::string& peerName, const std::string& channelName, uint32_t busIdx) {
    std::optional<corvantine::linkaudio::Id> id;
    for (const auto& c : mLink.channels())
        if (c.peerName == peerName && c.name == channelName) {
            id = c.id;
            break;
        }
    if (!id) return false;

    {
        std::lock_guard<std::mutex> config(mInputConfigMutex);
        std::lock_guard<std::mutex> lk(mInputSubMutex);
        const InputScan scan = scanInputs(peerName, channelName, busIdx);
        if (scan.overlap) return false;
        // The same channel under the same id only changes bus; its renderer and stream carry on.
        if (scan.existing && scan.existing->channelId == *id) {
            scan.existing->busIdx = busIdx;
            return true;
        }
        if (!scan.existing && mInputSubs.size() >= kMaxInputs) return false;
    }

    // A renderer's queue takes tens of milliseconds to map the first time.
    // No lock is held meanwhile: the audio thread keeps draining, and Link's
    // network thread, which takes the configuration lock to follow a
    // channel to a new id, keeps streaming.
    InputSubscription sub;
    sub.renderer = std::make_unique<LinkAudioInputRenderer>(mLink);
    sub.busIdx = busIdx;
    sub.peerName = peerName;
    sub.channelName = channelName;
    sub.channelId = *id;
    // Declared before the locks, so that it is destroyed after them.
    std::unique_ptr<LinkAudioInputRenderer> replaced;

    // Only holders of the configuration lock change the list, so what the
    // scan finds stays put until the end; `sub` ends its subscription on the
    // way out of a refusal.
    std::lock_guard<std::mutex> config(mInputConfigMutex);
    InputSubscription* existing = nullptr;
    {
        std::lock_guard<std::mutex> lk(mInputSubMutex);
        // The list may have changed while the renderer was being built, so the earlier answer no
        // longer counts.
        const InputScan scan = scanInputs(peerName, channelName, busIdx);
        if (scan.overlap || (!scan.existing && mInputSubs.size() >= kMaxInputs)) return false;
        existing = scan.existing;
    }
    // Done under the configuration lock alone: `existing` stays valid, and the audio thread can
    // still take the list lock.
    sub.renderer->subscribe(*id);
    std::lock_guard<std::mutex> lk(mInputSubMutex);
    if (existing) {
        // Moved out first, or the assignment below would destroy the old renderer while both locks
        // are held.
        replaced = std::move(existing->renderer);
        *existing = std::move(sub);
    } else {
        mInputSubs.push_back(std::move(sub));
        mInputSubCount.store(uint32_t(mInputSubs.size()), std::memory_order_release);
    }
    return true;
}

void LinkAudioBridge::removeInput(const std::string& peerName, const std::string& channelName) {
    // Ended and unmapped after the locks: neither the audio thread nor the
    // network thread waits for that.
    std::vector<InputSubscription> gone;
    std::lock_guard<std::mutex> config(mInputConfigMutex);
    std::lock_guard<std::mutex> lk(mInputSubMutex);
    const auto named = [&](const InputSubscription& s) {
        return s.peerName == peerName && s.channelName == channelName;
    };
    for (InputSubscription& s : mInputSubs)
        if (named(s)) gone.push_back(std::move(s));
    // Moving an entry out leaves its renderer null, which marks it for erasing; its moved-from
    // names can no longer be compared.
    std::erase_if(mInputSubs, [](const InputSubscription& s) { return !s.renderer; });
    mInputSubCount.store(uint32_t(mInputSubs.size()), std::memory_order_release);
}

void LinkAudioBridge::clearInputs() {
    std::vector<InputSubscription> gone;  // ended after the locks, as above
    std::lock_guard<std::mutex> config(mInputConfigMutex);
    std::lock_guard<std::mutex> lk(mInputSubMutex);
    gone.swap(mInputSubs);
    mInputSubCount.store(0, std::memory_order_release);
}

void LinkAudioBridge::followChannelsByName() {
    // Fetched before the lock, as in addInput, so that the bridge's own locks are not held during
    // the call.
    const auto channels = mLink.channels();
    std::lock_guard<std::mutex> config(mInputConfigMutex);
    // The configuration lock is enough to walk the list, since adding and removing entries needs
    // it too.
    for (InputSubscription& s : mInputSubs) {
        // An id still listed is kept while its peer plays, even when the
        // names now also name another channel. A peer killed and started
        // again under its name is listed anew long before Link lets the old
        // row go (its announcements' time to live): a quiet peer's input
        // follows the names at once, and never back to the row it left.
        const bool listed =
            std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.id == s.channelId; });
        if (listed && !s.renderer->peerAbsent()) continue;
        // Passes over both the current row and the one left before. If an input moved from A to B
        // and B goes quiet while A is still listed, it waits for a third id instead of returning
        // to A.
        const auto next = std::find_if(channels.begin(), channels.end(), [&](const auto& c) {
            return c.peerName == s.peerName && c.name == s.channelName && c.id != s.channelId && c.id != s.leftId;
        });
        if (next == channels.end()) continue;
        if (listed) s.leftId = s.channelId;
        // The renderer and its counters stay; the audio thread never reads
        // the subscription itself.
        s.renderer->subscribe(next->id);
        s.channelId = next->id;
    }
}

bool LinkAudioBridge::setInputLatencySeconds(const std::string& peerName, const std::string& channelName,
                                             double seconds) {
    // Written as a negated range so that NaN is refused as well.
    if (!(seconds >= 0.0 && seconds <= kMaxLinkAudioInputLatencySeconds)) return false;
    std::lock_guard<std::mutex> lk(mInputSubMutex);
    for (InputSubscription& s : mInputSubs)
        if (s.peerName == peerName && s.channelName == channelName) {
            s.renderer->setLatencySeconds(seconds);
            return true;
        }
    return false;
}

std::vector<LinkAudioInputStatus> LinkAudioBridge::listInputs() {
    std::lock_guard<std::mutex> lk(mInputSubMutex);
    std::vector<LinkAudioInputStatus> rows;
    rows.reserve(mInputSubs.size());
    for (const InputSubscription& s : mInputSubs) {
        const LinkAudioInputRenderer& r = *s.renderer;
        LinkAudioInputStatus row;
        row.peerName = s.peerName;
        row.channelName = s.channelName;
        row.busIdx = s.busIdx;
        row.sampleRate = r.lastSampleRate();
        row.sourceNumChannels = r.lastNumChannels();
        row.bufferedSeconds = r.bufferedSeconds();
        // Connecting lasts until something has been received. After that the buffer decides: 4 ms
        // counts as a dropout, 6 ms as connected.
        if (!r.everReceived())
            row.state = LinkAudioConnectionState::Connecting;
        else
            row.state = row.bufferedSeconds < 0.005f ? LinkAudioConnectionState::Dropout
                                                     : LinkAudioConnectionState::Connected;
        row.droppedSourceBuffers = r.droppedSourceBuffers();
        row.networkGapBuffers = r.networkGapBuffers();
        row.totalSourceBufferCalls = r.totalSourceBufferCalls();
        row.duplicateCountCalls = r.duplicateCountCalls();
        row.seams = r.seams();
        row.absentBlocks = r.absentBlocks();
        row.refillBlocks = r.refillBlocks();
        row.lostSeams = r.lostSeams();
        row.latencySeconds = r.latencySeconds();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Folds the inputs into one reading: channels are summed and the largest buffer wins, while rate
// and drift are those of the last input in the list. If the lock is taken it returns false and
// leaves `out` untouched; an empty list returns true with the defaults.
bool LinkAudioBridge::tryReadListedInputHealth(InputHealth& out) {
    std::unique_lock<std::mutex> lk(mInputSubMutex, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    InputHealth h;
    for (const InputSubscription& s : mInputSubs) {
        const LinkAudioInputRenderer& r = *s.renderer;
        h.inChannels += r.lastNumChannels();
        h.streamRate = r.lastSampleRate();
        h.driftPpm = r.lastDriftPpm();
        const float ms = r.bufferedSeconds() * 1000.0f;
        // Rounded down to whole milliseconds, so 12.7 reads as 12. The test above zero keeps
        // negative values and NaN out of the unsigned conversion.
        if (ms > 0.0f) h.bufferedMs = std::max(h.bufferedMs, uint32_t(ms));
    }
    out = h;
    return true;
}

// Overwrites each input's pair of buses with its next block and reports both through markFilled.
// On an early return the buses are left as they were and nothing is marked.
void LinkAudioBridge::drainInputsToBuses(float* busPool, uint32_t blockSize, uint32_t numBuses, uint32_t sampleRate,
                                         uint64_t hostMicros, void (*markFilled)(uint32_t bus)) {
    if (!busPool || mInputSubCount.load(std::memory_order_acquire) == 0) return;
    std::unique_lock<std::mutex> lk(mInputSubMutex, std::try_to_lock);
    // A block longer than the scratch buffers is refused whole, since receive writes up to
    // blockSize frames into them.
    if (!lk.owns_lock() || mInputSubs.empty() || blockSize > kDrainScratchFrames) return;
    const auto state = mLink.captureAudioSessionState();
    const uint64_t host = link_audio_bridge_file::orNow(hostMicros);
    for (InputSubscription& s : mInputSubs) {
        // Both buses must exist: with 16 buses an input at 14 fits, and one at 15 is skipped.
        if (uint64_t(s.busIdx) + 1 >= numBuses) continue;
        uint32_t n = s.renderer->receive(mDrainScratchL.data(), mDrainScratchR.data(), blockSize, state,
                                         double(sampleRate), host, 4.0);
        // Keeps the copy within the scratch and the bus, and keeps the fills below from starting
        // past their end.
        if (n > blockSize) n = blockSize;
        // The input counts what it leaves unfilled by cause (its peer absent,
        // its stream beginning again): only a playing stream's are glitches.
        if (const uint32_t glitches = s.renderer->takeGlitchBlocks())
            mLinkAudioUnderruns.fetch_add(glitches, std::memory_order_acq_rel);
        float* l = busPool + std::size_t(s.busIdx) * blockSize;
        float* r = l + blockSize;
        for (uint32_t i = 0; i < n; ++i) {
            l[i] = float(mDrainScratchL[i]);
            r[i] = float(mDrainScratchR[i]);
        }
        // What the input could not supply becomes silence: 100 frames of a 128-frame block leave
        // 28 zeros, not old samples.
        std::fill(l + n, l + blockSize, 0.0f);
        std::fill(r + n, r + blockSize, 0.0f);
        // Marked even when no frame arrived, because the silence was written to both buses all the
        // same.
        markFilled(s.busIdx);
        markFilled(s.busIdx + 1);
    }
}
