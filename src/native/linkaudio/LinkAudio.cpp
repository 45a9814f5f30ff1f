// Stand-in until the network side lands: no peer is ever seen, so no
// channel is listed, no sink is subscribed and no source receives.
#include "linkaudio/LinkAudio.h"

#include <atomic>
#include <mutex>

namespace corvantine::linkaudio {

// State behind LinkAudio that several threads may touch: enabled is atomic and needs no lock,
// while peerName is read and written only with mutex held.
class Network {
public:
    std::atomic<bool> enabled{false};
    mutable std::mutex mutex;
    std::string peerName = "Corvantine";
};

// Writes two digits per byte, high half first, so leading zeros survive: the byte 0x0a gives "0a".
// The reserved 16 characters cover an eight-byte id.
std::string hexId(const Id& id) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(16);
    for (uint8_t b : id) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

LinkAudio::LinkAudio(linkhost::HostLink& link) : mLink(link), mNetwork(std::make_unique<Network>()) {}
// Defaulted here rather than before Network is defined, since destroying a std::unique_ptr needs
// the complete type.
LinkAudio::~LinkAudio() = default;
bool LinkAudio::isLinkAudioEnabled() const { return mNetwork->enabled.load(std::memory_order_acquire); }
void LinkAudio::enableLinkAudio(bool on) { mNetwork->enabled.store(on, std::memory_order_release); }
// Returns a copy made under the lock, so a later setPeerName cannot change the string the caller
// holds.
std::string LinkAudio::peerName() const {
    std::lock_guard<std::mutex> lk(mNetwork->mutex);
    return mNetwork->peerName;
}
void LinkAudio::setPeerName(const std::string& name) {
    std::lock_guard<std::mutex> lk(mNetwork->mutex);
    // Keeps at most the first 256 bytes; a shorter or empty name is stored whole.
    mNetwork->peerName = name.substr(0, 256);
}
// The callback is dropped at once and never called.
void LinkAudio::setChannelsChangedCallback(std::function<void()>) {}
std::vector<Channel> LinkAudio::channels() const { return {}; }

struct LinkAudioSink::Impl {
    std::string name;
    std::size_t maxNumSamples = 0;
};

LinkAudioSink::LinkAudioSink(LinkAudio&, const std::string& name, std::size_t maxNumSamples)
    : mImpl(std::make_shared<Impl>()) {
    mImpl->name = name;
    mImpl->maxNumSamples = maxNumSamples;
}
LinkAudioSink::~LinkAudioSink() = default;
std::string LinkAudioSink::name() const { return mImpl->name; }
void LinkAudioSink::setName(const std::string& name) { mImpl->name = name; }
Id LinkAudioSink::id() const { return {}; }
std::size_t LinkAudioSink::maxNumSamples() const { return mImpl->maxNumSamples; }
void LinkAudioSink::requestMaxNumSamples(std::size_t n) { mImpl->maxNumSamples = n; }
// The handle is default-built, and its commit answers false.
LinkAudioSink::BufferHandle LinkAudioSink::retainBuffer() { return {}; }

LinkAudioSink::BufferHandle::BufferHandle(BufferHandle&& rhs) noexcept { *this = std::move(rhs); }
// Takes over the pointers and clears them in rhs, so only one handle refers to the slot.
// rhs.maxNumSamples keeps its old value; a moved-from handle is recognised by its null samples.
LinkAudioSink::BufferHandle& LinkAudioSink::BufferHandle::operator=(BufferHandle&& rhs) noexcept {
    samples = rhs.samples;
    maxNumSamples = rhs.maxNumSamples;
    mSlot = rhs.mSlot;
    mSink = rhs.mSink;
    rhs.samples = nullptr;
    rhs.mSlot = nullptr;
    rhs.mSink = nullptr;
    return *this;
}
LinkAudioSink::BufferHandle::~BufferHandle() = default;
bool LinkAudioSink::BufferHandle::commit(const linkhost::SessionState&, double, double, std::size_t, std::size_t,
                                         uint32_t) {
    return false;
}

// Empty whatever the session state or quantum, so callers need a path for a buffer without a beat
// position.
std::optional<double> BufferInfo::beginBeats(const linkhost::SessionState&, double) const { return std::nullopt; }
std::optional<double> BufferInfo::endBeats(const linkhost::SessionState&, double) const { return std::nullopt; }

struct LinkAudioSource::Impl {
    Id channel{};
};

LinkAudioSource::LinkAudioSource(LinkAudio&, const Id& channelId, Callback) : mImpl(std::make_shared<Impl>()) {
    mImpl->channel = channelId;
}
LinkAudioSource::~LinkAudioSource() = default;
Id LinkAudioSource::id() const { return mImpl->channel; }

}  // namespace corvantine::linkaudio
