/*
 * Connects the public participant, sink and source objects to the session core that they share
 * through a NetState. Calls that touch the core take the NetState mutex first; sample buffers go
 * through a sink's own SinkBuffers without it. Audio leaves by way of retainBuffer, a filled
 * handle and commit, and arrives through deliverChunk, which runs a source's callback under that
 * source's own mutex. Sinks and sources hold the NetState by shared_ptr, so their destructors can
 * still unregister after the LinkAudio object is gone.
 */
#include "clock/linkaudio/LinkAudio.h"

#include <cmath>
#include <random>

#include "clock/linkaudio/LinkAudioBeats.h"
#include "clock/linkaudio/LinkAudioNetwork.h"
#include "clock/linkaudio/LinkAudioSinkBuffers.h"
#include "clock/linkaudio/LinkAudioWire.h"

namespace corvantine::linkaudio {

namespace {

Id randomId() {
    std::random_device rd;
    Id id{};
    for (auto& b : id) b = uint8_t(rd());
    return id;
}

}  // namespace

std::string hexId(const Id& id) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(16);
    for (uint8_t b : id) {
        // High half first, and both digits even for small bytes: 0x0a gives "0a".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// --- the participant ---

LinkAudio::LinkAudio(linkhost::HostLink& link) : mLink(link), mNetwork(std::make_unique<Network>(link)) {}
LinkAudio::~LinkAudio() = default;

bool LinkAudio::isLinkAudioEnabled() const { return mNetwork->enabled(); }
void LinkAudio::enableLinkAudio(bool on) { mNetwork->enable(on); }

std::string LinkAudio::peerName() const {
    std::lock_guard<std::mutex> lk(mNetwork->state()->mutex);
    return mNetwork->state()->core.peerName();
}

void LinkAudio::setPeerName(const std::string& name) {
    std::lock_guard<std::mutex> lk(mNetwork->state()->mutex);
    mNetwork->state()->core.setPeerName(wire::clipName(name));
}

void LinkAudio::setChannelsChangedCallback(std::function<void()> fn) {
    mNetwork->setChannelsChangedCallback(std::move(fn));
}

void LinkAudio::setChannelsWatchCallback(std::function<void()> fn) {
    mNetwork->setChannelsWatchCallback(std::move(fn));
}

std::vector<Channel> LinkAudio::channels() const {
    std::lock_guard<std::mutex> lk(mNetwork->state()->mutex);
    return mNetwork->state()->core.channels();
}

// --- sinks ---

struct LinkAudioSink::Impl {
    Impl(std::shared_ptr<NetState> n, std::size_t capacity) : net(std::move(n)), buffers(capacity) {}
    std::shared_ptr<NetState> net;
    Id id = randomId();
    std::string name;  // guarded by net->mutex
    SinkBuffers buffers;
    // Written by Core::updateSubscribed and read by retainBuffer without the mutex, hence atomic.
    std::atomic<bool> subscribed{false};
};

LinkAudioSink::LinkAudioSink(LinkAudio& linkAudio, const std::string& name, std::size_t maxNumSamples)
    : mImpl(std::make_shared<Impl>(linkAudio.network().state(), maxNumSamples)) {
    std::lock_guard<std::mutex> lk(mImpl->net->mutex);
    mImpl->name = wire::clipName(name);
    // The core keeps these raw pointers into mImpl, so the sink must be removed from the core
    // before mImpl is freed; the destructor does that.
    mImpl->net->core.addSink(mImpl->id, mImpl->name, &mImpl->buffers, &mImpl->subscribed);
    mImpl->net->wake();
}

LinkAudioSink::~LinkAudioSink() {
    std::lock_guard<std::mutex> lk(mImpl->net->mutex);
    mImpl->net->core.removeSink(mImpl->id);
}

std::string LinkAudioSink::name() const {
    std::lock_guard<std::mutex> lk(mImpl->net->mutex);
    return mImpl->name;
}

void LinkAudioSink::setName(const std::string& name) {
    std::lock_guard<std::mutex> lk(mImpl->net->mutex);
    mImpl->name = wire::clipName(name);
    // The core holds its own copy of the name, so both copies change under the same lock.
    mImpl->net->core.renameSink(mImpl->id, mImpl->name);
}

Id LinkAudioSink::id() const { return mImpl->id; }
std::size_t LinkAudioSink::maxNumSamples() const { return mImpl->buffers.capacity(); }
void LinkAudioSink::requestMaxNumSamples(std::size_t n) { mImpl->buffers.request(n); }

LinkAudioSink::BufferHandle LinkAudioSink::retainBuffer() {
    BufferHandle h;
    // Without a subscriber no slot is taken and the handle stays empty. The acquire load pairs
    // with the release store in Core::updateSubscribed.
    if (!mImpl->subscribed.load(std::memory_order_acquire)) return h;
    int16_t* samples = nullptr;
    std::size_t capacity = 0;
    const int slot = mImpl->buffers.retain(samples, capacity);
    if (slot < 0) return h;
    h.samples = samples;
    h.maxNumSamples = capacity;
    // Stored plus one so that slot 0 does not turn into a null pointer: slot 0 is kept as 1, and
    // commit and release subtract the one again.
    h.mSlot = reinterpret_cast<void*>(intptr_t(slot) + 1);
    // A plain pointer back to the sink, so a handle that holds a buffer must not outlive it.
    h.mSink = this;
    return h;
}

LinkAudioSink::BufferHandle::BufferHandle(BufferHandle&& rhs) noexcept { *this = std::move(rhs); }

LinkAudioSink::BufferHandle& LinkAudioSink::BufferHandle::operator=(BufferHandle&& rhs) noexcept {
    if (this == &rhs) return *this;
    // A buffer still held here goes back first, or its slot would stay lent once mSlot is
    // overwritten.
    if (mSink && samples) mSink->mImpl->buffers.release(int(reinterpret_cast<intptr_t>(mSlot) - 1));
    samples = rhs.samples;
    maxNumSamples = rhs.maxNumSamples;
    mSlot = rhs.mSlot;
    mSink = rhs.mSink;
    // Emptied so that the destructor of rhs does not release the slot this handle now owns.
    rhs.samples = nullptr;
    rhs.maxNumSamples = 0;
    rhs.mSlot = nullptr;
    rhs.mSink = nullptr;
    return *this;
}

LinkAudioSink::BufferHandle::~BufferHandle() {
    if (mSink && samples) mSink->mImpl->buffers.release(int(reinterpret_cast<intptr_t>(mSlot) - 1));
}

bool LinkAudioSink::BufferHandle::commit(const linkhost::SessionState& state, double beatsAtBufferBegin,
                                         double quantum, std::size_t numFrames, std::size_t numChannels,
                                         uint32_t sampleRate) {
    if (!mSink || !samples) return false;
    SinkBuffers& buffers = mSink->mImpl->buffers;
    const int slot = int(reinterpret_cast<intptr_t>(mSlot) - 1);
    const double bpm = state.tempo();
    // The channel count is checked before it is narrowed to uint8_t, where 257 would pass for 1.
    // Frame count, sample rate and tempo are handed on to SinkBuffers::commit, whose result is
    // returned.
    bool ok = (numChannels == 1 || numChannels == 2) && std::isfinite(beatsAtBufferBegin) && std::isfinite(quantum);
    if (ok) {
        CommittedBuffer meta;
        meta.numFrames = numFrames;
        meta.numChannels = uint8_t(numChannels);
        meta.sampleRate = sampleRate;
        // Moves the beat from this node's timeline to the shared grid. With beat origin 9.3 and
        // quantum 4 the offset is 8, so local beat 10 goes out as 2.
        meta.wireBeat = wireBeat(beatsAtBufferBegin, state.beatOrigin(), quantum);
        meta.bpm = bpm;
        meta.session = state.sessionId();
        ok = buffers.commit(slot, meta);
    } else {
        buffers.release(slot);
    }
    // Cleared on success and failure alike, since the slot has been passed on or released and the
    // destructor must not release it again.
    samples = nullptr;
    maxNumSamples = 0;
    mSlot = nullptr;
    mSink = nullptr;
    return ok;
}

// --- sources ---

struct LinkAudioSource::Impl {
    std::shared_ptr<NetState> net;
    Id channel{};
    Callback callback;
    // Held while the callback runs; recursive so that a callback may
    // destroy its own source.
    std::recursive_mutex callbackMutex;
    // Guarded by callbackMutex; false once the source is destroyed.
    bool alive = true;
};

void deliverChunk(LinkAudioSource::Impl& s, const BufferInfo& info, const std::vector<int16_t>& samples) {
    // Held for the whole callback, so a source being destroyed on another thread waits here until
    // the callback has returned. A delivery that gets the lock later finds alive false and does
    // nothing.
    std::lock_guard<std::recursive_mutex> lk(s.callbackMutex);
    if (!s.alive || !s.callback) return;
    LinkAudioSource::BufferHandle h;
    h.samples = samples.data();
    h.info = info;
    s.callback(h);
}

LinkAudioSource::LinkAudioSource(LinkAudio& linkAudio, const Id& channelId, Callback callback)
    : mImpl(std::make_shared<Impl>()) {
    mImpl->net = linkAudio.network().state();
    mImpl->channel = channelId;
    mImpl->callback = std::move(callback);
    // Impl is filled in before the core learns of it, as deliveries can start once it is
    // registered.
    std::lock_guard<std::mutex> lk(mImpl->net->mutex);
    mImpl->net->core.addSource(mImpl, channelId, std::chrono::steady_clock::now());
}

LinkAudioSource::~LinkAudioSource() {
    {
        // This lock is released before callbackMutex is taken. A running callback holds
        // callbackMutex and may call something that needs the NetState mutex, such as channels();
        // holding both here could deadlock with it.
        std::lock_guard<std::mutex> lk(mImpl->net->mutex);
        mImpl->net->core.removeSource(mImpl.get());
    }
    std::lock_guard<std::recursive_mutex> lk(mImpl->callbackMutex);
    mImpl->alive = false;
}

Id LinkAudioSource::id() const { return mImpl->channel; }

}  // namespace corvantine::linkaudio
