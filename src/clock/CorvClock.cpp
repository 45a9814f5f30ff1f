/*
 * Implements the engine's clock facade: tempo, beat origin, transport and flags live in one block
 * of atomics, and the Link session, the Link Audio bridge, the MIDI timelines and the time source
 * work behind it. Readers reach that block through an atomic pointer, so it can move between the
 * clock's own memory and a shared segment while threads run; a use counter tells when the old
 * place is free. The audio thread publishes its sample position and exchanges audio through the
 * bridge, while metrics are derived from the same state. Much of the rest forwards to the part
 * that does the work.
 */
#include "clock/CorvClock.h"

#include <bit>
#include <cmath>
#include <ctime>
#include <thread>

#include "clock/TimeSource.h"
#include "clock/CorvClockLink.h"
#include "clock/LinkAudioBridge.h"
#include "clock/MidiTimelines.h"

std::atomic<CorvClock*> g_active_corvclock{nullptr};

// Gives what std::fmod(x, quantum) gives, without the library call when quantum is a power of two
// of at least 1. The result keeps the sign of x, so a caller that wants a phase must add quantum
// to a negative one. For x = -1 and quantum = 4 the bars truncate to 0 and the result is -1.
double clock_bar_remainder(double x, double quantum) {
    const uint64_t bits = std::bit_cast<uint64_t>(quantum);
    // With the sign bit: 1023 to 2046 for a positive finite quantum of at
    // least one, and a power of two has no fraction bits.
    const uint64_t exponent = bits >> 52;
    // A power of two has an empty fraction, and only then are the product and the difference below
    // exact. Quantum 4 has exponent 1025 and goes on; 3 has fraction bits, 0.5 has exponent 1022
    // and a negative quantum has the sign bit above its exponent, so these go to fmod, as do zero,
    // NaN and infinity.
    if ((bits & 0x000FFFFFFFFFFFFFull) != 0 || exponent < 1023 || exponent > 2046) return std::fmod(x, quantum);
    // Whole bars, as trunc would give them: past 2^52 every double is whole
    // (NaN and the infinities pass through as they are); below, the
    // conversion truncates exactly. std::trunc itself is a library call.
    double bars = x / quantum;
    // The bound also keeps the value inside the range of int64_t, outside which the conversion is
    // undefined. NaN fails the comparison and skips it.
    if (std::fabs(bars) < 4503599627370496.0) bars = double(int64_t(bars));
    // For x = 13.5 and quantum = 4, bars is 3.375, cut to 3, and r is 13.5 - 12 = 1.5.
    const double r = x - bars * quantum;
    // fmod gives a zero the sign of x.
    return r == 0.0 ? std::copysign(0.0, x) : r;
}

// Holds the parts behind the facade. The declaration order is part of the design: members are
// built from top to bottom and destroyed in reverse, so the bridge, built from the session's
// linkAudio(), must stay below the session, and what the session calls into must stay above it.
struct CorvClock::Impl {
    // Runs while the facade's mImpl is not yet set, so the constructors given owner may keep the
    // reference but must not call facade methods that go through mImpl.
    explicit Impl(CorvClock& owner)
        : midiTimelines(owner),
          linkSession(makeCorvClockLink(owner, [this] { midiTimelines.tickMidiStaleness(); })),
          linkAudioBridge(linkSession->linkAudio()) {
        // A new clock starts at 120 BPM, stopped, with no flags set and its beat origin at 0. This
        // is written before the CorvClock constructor starts the worker.
        CorvClockState_Store(ownedState.bpm, 120.0);
        CorvClockState_Store(ownedState.beat_origin_ntp, 0.0);
        CorvClockState_Store(ownedState.is_playing_at_ntp, 0.0);
        ownedState.is_playing.store(0);
        ownedState.flags.store(0);
    }
    // Stops the worker while all members still exist, since the session holds a lambda that calls
    // into midiTimelines. The facade's destructor has already made the same call, so stopWorker
    // must bear being repeated.
    ~Impl() { linkSession->stopWorker(); }

    // Both outlive the Link session, whose threads reach them.
    MidiTimelines midiTimelines;
    CorvClockState ownedState{};
    // From here to the bridge's first words, what the audio thread reads
    // every block, in two lines of a 64-bit build: a block starts with cold
    // caches, and each line it touches costs it a miss.
    alignas(64) TimeSource timeSource;
    // The state in use: ownedState at first, later whatever bindStateToShm chose. That method
    // turns a null region into ownedState, so null is not stored here.
    std::atomic<CorvClockState*> boundState{&ownedState};
    // Uses of the state begun on Link's thread and not yet ended.
    std::atomic<uint32_t> stateUses{0};
    // Smoothed difference, in microseconds, between the host clock and the stream position; it
    // means something only while linkAudioHostAnchored is true. Both are plain variables, so
    // linkAudioHostMicrosAt and the two resets must not run at the same time on different threads.
    double linkAudioHostBaseMicros = 0.0;
    bool linkAudioHostAnchored = false;
    std::unique_ptr<CorvClockLink> linkSession;
    LinkAudioBridge linkAudioBridge;
};

CorvClock::CorvClock() : mImpl(std::make_unique<Impl>(*this)) {
    // Set before the worker starts, so that the callback is in place by the time the worker runs.
    mImpl->linkSession->setApplyVisibility([this](LinkVisibility v) { setLinkVisibility(v); });
    mImpl->linkSession->startWorker();
}

CorvClock::~CorvClock() {
    if (mImpl) mImpl->linkSession->stopWorker();
    CorvClock* self = this;
    // Clears the global pointer only when it still names this clock, so destroying an old clock
    // leaves a newer one published. The exchange needs the local copy because a failure overwrites
    // its expected value.
    g_active_corvclock.compare_exchange_strong(self, nullptr);
}

// The pointer is good only until the next bind. bindStateToShm waits for StateUse objects and not
// for callers of this method, so a thread that may overlap a bind should hold a StateUse instead.
CorvClockState* CorvClock::state() { return mImpl->boundState.load(std::memory_order_acquire); }
const CorvClockState* CorvClock::state() const { return mImpl->boundState.load(std::memory_order_acquire); }

// Keeps the state it reads in place for its own lifetime: a bind that swaps the pointer does not
// return until the count has been seen at zero.
CorvClock::StateUse::StateUse(CorvClock& clock) : mClock(clock) {
    // Counted before the pointer is read (both in the one total order), so
    // that an unbind that finds no use also finds none reading the old one.
    mClock.mImpl->stateUses.fetch_add(1, std::memory_order_seq_cst);
    mState = mClock.mImpl->boundState.load(std::memory_order_seq_cst);
}

// Release order makes the writes done through this use visible to the bind that then reads the
// count as zero, before its caller gives up the old memory.
CorvClock::StateUse::~StateUse() { mClock.mImpl->stateUses.fetch_sub(1, std::memory_order_release); }

// Moves the live state into region, or back into the clock's own memory when region is null. The
// region must be large enough and aligned for a CorvClockState. The calling thread must not hold a
// StateUse itself, or the wait at the end would never finish.
void CorvClock::bindStateToShm(uint8_t* region) {
    auto* target = region ? reinterpret_cast<CorvClockState*>(region) : &mImpl->ownedState;
    CorvClockState* cur = state();
    if (target == cur) return;
    // The values are copied before the pointer is swapped, so whoever reads the new pointer finds
    // the running tempo and transport there rather than the segment's earlier contents.
    target->bpm.store(cur->bpm.load(std::memory_order_acquire), std::memory_order_release);
    target->beat_origin_ntp.store(cur->beat_origin_ntp.load(std::memory_order_acquire), std::memory_order_release);
    target->is_playing_at_ntp.store(cur->is_playing_at_ntp.load(std::memory_order_acquire),
                                    std::memory_order_release);
    target->is_playing.store(cur->is_playing.load(std::memory_order_acquire), std::memory_order_release);
    target->flags.store(cur->flags.load(std::memory_order_acquire), std::memory_order_release);
    mImpl->boundState.store(target, std::memory_order_seq_cst);
    // Link's thread keeps calling back until Link is gone, later than the
    // segment: a write it began into the old place must end before the
    // caller unmaps that.
    while (mImpl->stateUses.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// A null region stops the shared publishing; publishSampleClock then updates only the global frame
// counter.
void CorvClock::bindSampleClockToShm(uint8_t* region) { mSampleClockRegion.store(region, std::memory_order_release); }

// Publishes the block's position under a sequence counter that is odd while the fields change: 6
// becomes 7, the fields are written, then it becomes 8. A reader must retry when it sees an odd
// number or a different one after reading. The counter is loaded and stored without an atomic
// increment, so there must be a single writer.
void CorvClock::publishSampleClock(double samplePosition, double sampleRate, double renderNtp,
                                   int outputLatencyFrames) {
    // A negative or NaN position becomes 0, since converting it to an unsigned integer would be
    // undefined.
    const uint64_t frames = samplePosition > 0.0 ? static_cast<uint64_t>(samplePosition) : 0;
    g_engine_frames.store(frames, std::memory_order_release);
    uint8_t* region = mSampleClockRegion.load(std::memory_order_acquire);
    // The comparison is written so that a NaN rate is refused too; the division for dacTime below
    // relies on it. The frame counter has already been updated by then.
    if (!region || !(sampleRate > 0.0)) return;
    auto* a = reinterpret_cast<SampleClockArea*>(region);
    const uint32_t seq = a->sequence.load(std::memory_order_relaxed) + 1;
    a->sequence.store(seq, std::memory_order_relaxed);
    // Release stores, so that a reader who sees a new value (with an acquire
    // load) sees the odd sequence before it: the ordering a fence would give,
    // in a form the thread checker follows, and plain stores on x86.
    std::atomic_ref<uint32_t>(a->sampleRate).store(static_cast<uint32_t>(sampleRate), std::memory_order_release);
    std::atomic_ref<uint64_t>(a->engineFrames).store(frames, std::memory_order_release);
    // Time at which the block is heard: the render time plus the output latency. With 480 frames
    // at 48000 Hz that is 0.01 s later.
    std::atomic_ref<double>(a->dacTime)
        .store(renderNtp + double(outputLatencyFrames) / sampleRate, std::memory_order_release);
    std::atomic_ref<uint32_t>(a->outputLatency)
        .store(static_cast<uint32_t>(outputLatencyFrames), std::memory_order_release);
    // The release store makes the field writes visible before the even number that declares them
    // complete.
    a->sequence.store(seq + 1, std::memory_order_release);
}

// Moves only the frame counter and leaves the shared area as it was. The counter is global, so it
// does not belong to one clock object.
void CorvClock::advanceEngineFrames(double samplePosition) {
    g_engine_frames.store(samplePosition > 0.0 ? static_cast<uint64_t>(samplePosition) : 0,
                          std::memory_order_release);
}

uint64_t CorvClock::engineFrames() const { return g_engine_frames.load(std::memory_order_acquire); }

double CorvClock::getBpm() const {
    const CorvClockState* s = state();
    return s ? CorvClockState_Load(s->bpm) : 120.0;
}

bool CorvClock::isPlaying() const {
    const CorvClockState* s = state();
    return s && s->is_playing.load(std::memory_order_acquire) != 0;
}

void CorvClock::setBpm(double bpm) {
    // Written as a negated comparison so that NaN also becomes 1; a plain bpm < 1.0 would let it
    // through.
    if (!(bpm >= 1.0)) bpm = 1.0;
    mImpl->linkSession->setBpm(bpm);
}

// Switches Link's reach in a fixed order: the bridge is reset, Link is prepared for disabling, the
// loopback setting changes, and only then is Link enabled again if wanted. Going from LoopbackOnly
// to NetworkWide takes the same steps as coming from Off. The mutex is not recursive, so a caller
// must not already hold it.
void CorvClock::setLinkVisibility(LinkVisibility v) {
    CorvClockLink& link = *mImpl->linkSession;
    LinkAudioBridge& bridge = mImpl->linkAudioBridge;
    // A client command and the Link worker may both change it; their steps
    // must not interleave.
    std::lock_guard<std::mutex> lock(link.visibilityMutex());
    // Compared under the lock, so that the second of two equal requests sees the first one's
    // result and does not tear down a session that is already right.
    if (v == link.getVisibility()) return;
    CorvClockState* s = state();
    if (v == LinkVisibility::LoopbackOnly || v == LinkVisibility::NetworkWide) {
        // Recorded only for the two reaches that are on; switching off leaves the earlier value in
        // place.
        link.setLastNonOffVisibility(v);
        bridge.resetForVisibilityChange();
        link.prepareDisable();
        link.setLoopbackOnly(v == LinkVisibility::LoopbackOnly);
        // Changes a single bit atomically, so the Link Audio publish bit kept in the same word
        // survives.
        s->flags.fetch_or(QX_FLAG_LINK_ENABLED, std::memory_order_acq_rel);
        link.enableWithPriority();
        bridge.ensureMainSink();
    } else {
        // Any value other than the two above lands here and is treated as off.
        bridge.resetForVisibilityChange();
        link.prepareDisable();
        link.setLoopbackOnly(false);
        s->flags.fetch_and(~QX_FLAG_LINK_ENABLED, std::memory_order_acq_rel);
    }
}

void CorvClock::setLinkAudioPublish(bool publish) {
    CorvClockState* s = state();
    if (publish)
        s->flags.fetch_or(QX_FLAG_LINK_AUDIO_PUBLISH, std::memory_order_acq_rel);
    else
        s->flags.fetch_and(~QX_FLAG_LINK_AUDIO_PUBLISH, std::memory_order_acq_rel);
    mImpl->linkAudioBridge.setPublishEnabled(publish, mImpl->linkSession->isEnabled());
}

// Derives the beat from the time since the origin and writes tempo, beat and phase as scaled
// words. At 120 BPM, 10.75 s after the origin, the beat is 21.5 and with quantum 4 the phase is
// 1.5, passed on as 2150 and 150. The beat is computed whether or not the transport plays; playing
// is reported on its own.
void CorvClock::publishClockMetrics(PerformanceMetrics* m, double ntpNow, double quantum) {
    const CorvClockState* s = mImpl->boundState.load(std::memory_order_acquire);
    if (!m || !s) return;
    const double tempo = CorvClockState_Load(s->bpm);
    const double origin = CorvClockState_Load(s->beat_origin_ntp);
    const bool playing = s->is_playing.load(std::memory_order_acquire) != 0;
    const double beat = tempo > 0.0 ? (ntpNow - origin) * tempo / 60.0 : 0.0;
    double phase = 0.0;
    if (quantum > 0.0) {
        phase = clock_bar_remainder(beat, quantum);
        // Before the origin the remainder is negative: beat -1 with quantum 4 gives phase 3. The
        // beat word itself is stored as 0 in that case.
        if (phase < 0.0) phase += quantum;
    }
    m->clock_tempo_mbpm.store(tempo > 0.0 ? clock_metric_word(tempo * 1000.0 + 0.5) : 0u,
                              std::memory_order_relaxed);
    m->clock_beat_centi.store(beat > 0.0 ? clock_metric_word(beat * 100.0) : 0u, std::memory_order_relaxed);
    m->clock_phase_centi.store(phase > 0.0 ? clock_metric_word(phase * 100.0) : 0u, std::memory_order_relaxed);
    m->clock_playing.store(playing ? 1u : 0u, std::memory_order_relaxed);
}

void CorvClock::publishLinkMetrics(PerformanceMetrics* m, double quantum) {
    if (!m) return;
    LinkAudioBridge& bridge = mImpl->linkAudioBridge;
    mImpl->linkSession->publishLinkClockMetrics(m, quantum);
    m->link_audio_publish.store(bridge.isPublishEnabled() ? 1u : 0u,
                                std::memory_order_relaxed);
    uint32_t sinks = 0;
    // A read that does not succeed leaves the metric at its last value instead of writing a false
    // zero.
    if (bridge.tryReadSinkCount(sinks)) m->link_audio_sinks.store(sinks, std::memory_order_relaxed);
    m->link_audio_underruns.store(bridge.underruns(),
                                  std::memory_order_relaxed);
    LinkAudioBridge::InputHealth h;
    if (bridge.tryReadInputHealth(h)) {
        m->link_audio_in_channels.store(h.inChannels, std::memory_order_relaxed);
        m->link_audio_stream_rate.store(h.streamRate, std::memory_order_relaxed);
        m->link_audio_drift_ppm.store(h.driftPpm, std::memory_order_relaxed);
        m->link_audio_buffered_ms.store(h.bufferedMs, std::memory_order_relaxed);
    }
}

int64_t CorvClock::linkAudioHostMicros(double samplePosition, double sampleRate) {
    return linkAudioHostMicrosAt(samplePosition, sampleRate, CorvClockLink::linkClockMicrosRaw());
}

// Turns a sample position into a steady host time: the position in microseconds plus a base that
// follows the host clock slowly, so that jitter in when a block is called hardly reaches the
// result. A now of 0 is returned as it is and leaves the anchor alone; without a usable rate, now
// is returned unsmoothed.
int64_t CorvClock::linkAudioHostMicrosAt(double samplePosition, double sampleRate, int64_t now) {
    if (now == 0) return 0;
    if (!(sampleRate > 0.0)) return now;
    const double position = samplePosition / sampleRate * 1e6;
    Impl& d = *mImpl;
    if (!d.linkAudioHostAnchored) {
        d.linkAudioHostBaseMicros = double(now) - position;
        d.linkAudioHostAnchored = true;
    } else {
        // Takes up 1% of the error per call. With base 4000000, position 1010000 and now 5010300,
        // the error is 300, the base becomes 4000003 and the result is 5010003.
        d.linkAudioHostBaseMicros += 0.01 * (double(now) - (position + d.linkAudioHostBaseMicros));
    }
    return static_cast<int64_t>(position + d.linkAudioHostBaseMicros);
}

void CorvClock::resetAudioThreadTime(double samplePosition, double sampleRate) {
    mImpl->timeSource.resetAudioThreadTime(samplePosition, sampleRate);
    // After a jump in the sample position the old base would be wrong by the whole jump and
    // recover at only 1% per call, so the next call anchors afresh.
    mImpl->linkAudioHostAnchored = false;
}

void CorvClock::resetAudioThreadTimeAt(double samplePosition, double sampleRate, double wallNow) {
    mImpl->timeSource.resetAudioThreadTimeAt(samplePosition, sampleRate, wallNow);
    mImpl->linkAudioHostAnchored = false;
}

int64_t CorvClock::ntpNowMicros() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds of this size are spaced about half a microsecond apart in a double, so a microsecond
    // is about the finest step available here.
    const double secs = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9 + kNtpUnixOffsetSeconds;
    return static_cast<int64_t>(std::llround(secs * 1e6));
}

// Shifts by the difference between the two clocks as read now. With Link at 5000000 and NTP at
// 9000000, 5200000 becomes 9200000. The difference is measured on each call, so converting there
// and back may not return exactly the same number.
int64_t CorvClock::linkMicrosToNtpMicros(int64_t linkMicros) const {
    const int64_t ntp = ntpNowMicros();
    return linkMicros + (ntp - linkClockMicros());
}

int64_t CorvClock::ntpMicrosToLinkMicros(int64_t ntpMicros) const {
    const int64_t ntp = ntpNowMicros();
    return ntpMicros + linkClockMicros() - ntp;
}

void CorvClock::stopBackgroundWork() { mImpl->linkSession->stopWorker(); }

// --- forwarding ---

int CorvClock::claimMidiTimeline(const std::string& n, const std::string& r) {
    // The timelines receive C strings, so a name containing a zero byte is cut off there.
    return mImpl->midiTimelines.claimMidiTimeline(n.c_str(), r.c_str());
}
void CorvClock::freeMidiTimeline(int id) { mImpl->midiTimelines.freeMidiTimeline(id); }
int CorvClock::resolveTimeline(const std::string& name) {
    return mImpl->midiTimelines.resolveTimeline(name.c_str());
}
int CorvClock::resolveOrClaimTimeline(const std::string& name) {
    return mImpl->midiTimelines.resolveOrClaimTimeline(name.c_str());
}
void CorvClock::setMidiTimelineTempo(int id, double bpm) { mImpl->midiTimelines.setMidiTimelineTempo(id, bpm); }
void CorvClock::midiTimelinePulse(int id, uint64_t ts) { mImpl->midiTimelines.midiTimelinePulse(id, ts); }
void CorvClock::setMidiTimelineTransport(int id, int kind, double beat) {
    mImpl->midiTimelines.setMidiTimelineTransport(id, kind, beat);
}
// The session was given the same tick through the lambda in Impl, so it can be reached from there
// as well as from callers of this method.
void CorvClock::tickMidiStaleness() { mImpl->midiTimelines.tickMidiStaleness(); }
double CorvClock::timelineBpm(int id) { return mImpl->midiTimelines.timelineBpm(id); }
bool CorvClock::timelineIsPlaying(int id) { return mImpl->midiTimelines.timelineIsPlaying(id); }
bool CorvClock::timelineIsAnchored(int id) { return mImpl->midiTimelines.timelineIsAnchored(id); }
int64_t CorvClock::timelineTimeForIsPlayingMicros(int id) {
    return mImpl->midiTimelines.timelineTimeForIsPlayingMicros(id);
}
double CorvClock::timelineBeatAtLinkTime(int id, int64_t t, double q) {
    return mImpl->midiTimelines.timelineBeatAtLinkTime(id, t, q);
}
double CorvClock::timelinePhaseAtLinkTime(int id, int64_t t, double q) {
    return mImpl->midiTimelines.timelinePhaseAtLinkTime(id, t, q);
}
int64_t CorvClock::timelineTimeAtBeatLinkMicros(int id, double beat, double q) {
    return mImpl->midiTimelines.timelineTimeAtBeatLinkMicros(id, beat, q);
}
std::vector<TimelineInfo> CorvClock::listTimelines() { return mImpl->midiTimelines.listTimelines(); }
void CorvClock::setTimelinesChangedCallback(std::function<void()> fn) {
    mImpl->midiTimelines.setTimelinesChangedCallback(std::move(fn));
}

void CorvClock::setIsPlaying(bool playing, double at) { mImpl->linkSession->setIsPlaying(playing, at); }
void CorvClock::setStartStopSyncEnabled(bool on) { mImpl->linkSession->setStartStopSyncEnabled(on); }
void CorvClock::requestSetLinkEnabledAsync(bool on) { mImpl->linkSession->requestSetLinkEnabledAsync(on); }
bool CorvClock::isLinkEnabled() const { return mImpl->linkSession->isEnabled(); }
bool CorvClock::isStartStopSyncEnabled() const { return mImpl->linkSession->isStartStopSyncEnabled(); }
uint32_t CorvClock::numPeers() const { return mImpl->linkSession->numPeers(); }
int64_t CorvClock::timeForIsPlayingMicros() const { return mImpl->linkSession->timeForIsPlayingMicros(); }
int64_t CorvClock::linkClockMicros() const { return CorvClockLink::linkClockMicrosRaw(); }
double CorvClock::beatAtLinkTime(int64_t t, double q) const { return mImpl->linkSession->beatAtLinkTime(t, q); }
double CorvClock::phaseAtLinkTime(int64_t t, double q) const { return mImpl->linkSession->phaseAtLinkTime(t, q); }
int64_t CorvClock::timeAtBeatLinkMicros(double beat, double q) const {
    return mImpl->linkSession->timeAtBeatLinkMicros(beat, q);
}
void* CorvClock::audioThreadLinkSessionPtr() const { return mImpl->linkSession->audioThreadLinkSessionPtr(); }
void CorvClock::setTempoChangedCallback(std::function<void(double)> fn) {
    mImpl->linkSession->setTempoChangedCallback(std::move(fn));
}
void CorvClock::setNumPeersChangedCallback(std::function<void(uint32_t)> fn) {
    mImpl->linkSession->setNumPeersChangedCallback(std::move(fn));
}
void CorvClock::setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) {
    mImpl->linkSession->setStartStopChangedCallback(std::move(fn));
}
LinkVisibility CorvClock::getLinkVisibility() const { return mImpl->linkSession->getVisibility(); }
void CorvClock::setPeerName(const char* name) { mImpl->linkSession->setPeerName(name); }
const char* CorvClock::peerName() const { return mImpl->linkSession->peerName(); }
std::vector<PeerInfo> CorvClock::listPeers() const { return mImpl->linkSession->listPeers(); }

bool CorvClock::isLinkAudioPublishEnabled() const {
    return mImpl->linkAudioBridge.isPublishEnabled();
}
std::vector<LinkAudioChannel> CorvClock::listLinkAudioChannels() { return mImpl->linkAudioBridge.listChannels(); }
std::vector<LinkAudioInputStatus> CorvClock::listLinkAudioInputs() { return mImpl->linkAudioBridge.listInputs(); }
std::vector<ActiveSinkInfo> CorvClock::listLinkAudioSinks() { return mImpl->linkAudioBridge.listSinks(); }
bool CorvClock::addLinkAudioInput(const std::string& p, const std::string& c, uint32_t bus) {
    return mImpl->linkAudioBridge.addInput(p, c, bus);
}
void CorvClock::removeLinkAudioInput(const std::string& p, const std::string& c) {
    mImpl->linkAudioBridge.removeInput(p, c);
}
void CorvClock::clearLinkAudioInputs() { mImpl->linkAudioBridge.clearInputs(); }
bool CorvClock::setLinkAudioInputLatencySeconds(const std::string& p, const std::string& c, double s) {
    return mImpl->linkAudioBridge.setInputLatencySeconds(p, c, s);
}
bool CorvClock::addLinkAudioSink(const std::string& n, uint32_t bus, uint32_t ch) {
    return mImpl->linkAudioBridge.addSink(n, bus, ch);
}
void CorvClock::removeLinkAudioSink(const std::string& n) { mImpl->linkAudioBridge.removeSink(n); }
// The bridge works in whole-hertz rates, as they go on the wire.
static uint32_t linkAudioRate(double sr) { return sr >= 1.0 && sr < 4294967295.0 ? uint32_t(std::lround(sr)) : 0u; }
// Every block calls these three; with nothing to exchange they return on
// the bridge's own words, before the rate is rounded or the bridge's code is
// reached, which the block would otherwise bring into its caches each time.
void CorvClock::drainLinkAudioInputsToBuses(float* pool, uint32_t bs, uint32_t nb, double sr, uint64_t hm,
                                            void (*markFilled)(uint32_t bus)) {
    LinkAudioBridge& bridge = mImpl->linkAudioBridge;
    // linkAudioRate rounds 44099.6 to 44100 and passes 0 for NaN, for a rate below 1 and for one
    // too large for 32 bits, so the bridge must accept a rate of 0.
    if (bridge.hasInputs()) bridge.drainInputsToBuses(pool, bs, nb, linkAudioRate(sr), hm, markFilled);
}
bool CorvClock::publishAudioBlock(const float* l, const float* r, uint32_t n, double sr, uint64_t hm, double q) {
    LinkAudioBridge& bridge = mImpl->linkAudioBridge;
    // False means either that the main sink had nothing to publish or that the bridge itself
    // returned false; the caller cannot tell them apart.
    return bridge.mayPublishMain() && bridge.publishAudioBlock(l, r, n, linkAudioRate(sr), hm, q);
}
void CorvClock::publishAuxSinks(const float* pool, uint32_t bs, uint32_t nb, double sr, uint64_t hm, double q) {
    LinkAudioBridge& bridge = mImpl->linkAudioBridge;
    if (bridge.hasAuxSinks()) bridge.publishAuxSinks(pool, bs, nb, linkAudioRate(sr), hm, q);
}

double CorvClock::now() const { return mImpl->timeSource.now(); }
double CorvClock::wallNow() const { return mImpl->timeSource.wallNow(); }
double CorvClock::updateAudioThreadNTP(double pos, double sr, double lateSeconds) {
    return mImpl->timeSource.updateAudioThreadNTP(pos, sr, lateSeconds);
}
// Takes the block's wall time from the caller, where the method above is given a lateness instead.
double CorvClock::updateAudioThreadNTPAt(double pos, double sr, double wallAtBlock) {
    return mImpl->timeSource.updateAudioThreadNTPAt(pos, sr, wallAtBlock);
}
// Takes a plain function pointer without a context argument, so a substitute clock must keep its
// time in static storage.
void CorvClock::setWallClockForTest(double (*wall)()) { mImpl->timeSource.setWallClockForTest(wall); }
void CorvClock::setFreewheelClock(bool on) { mImpl->timeSource.setFreewheelClock(on); }
