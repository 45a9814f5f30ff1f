/*
 * Keeps a tempo, beat and transport timeline on the raw monotonic clock. The timeline is a tempo
 * plus the time of beat 0, and beats and times are computed from these two on demand under
 * mStateMutex. Tempo and transport changes are also written to the CorvClockState block when there
 * is one, while enable and loopback flags are atomics. A worker thread carries out enable requests
 * and runs the periodic tick. Call setApplyVisibility before startWorker, because the worker reads
 * that function without a lock.
 */
#include "LinkSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "AudioTimeSource.h"

// Beat 0 is the moment of construction. The worker is not started here, and the clock must outlive
// the session.
LinkSession::LinkSession(CorvClock& clock, std::function<void()> periodicTick)
    : mClock(clock), mTick(std::move(periodicTick)) {
    mBeatOriginMicros = linkClockMicrosRaw();
}

// Destroying a std::thread that is still joinable ends the process, so the worker is joined first.
LinkSession::~LinkSession() { stopWorker(); }

// Unaffected by wall-clock changes. Nanoseconds are cut, not rounded: 5 s and 1999 ns give
// 5000001.
int64_t LinkSession::linkClockMicrosRaw() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void LinkSession::startWorker() {
    std::lock_guard<std::mutex> lk(mWorkerMutex);
    if (mWorker.joinable()) return;
    // Cleared so that the worker can be started again after a stop.
    mWorkerQuit = false;
    mWorker = std::thread([this] { workerLoop(); });
}

// The lock is released before the join because workerLoop needs it to wake and leave. Calling this
// from the worker's own callbacks would make the thread join itself, which throws.
void LinkSession::stopWorker() {
    {
        std::lock_guard<std::mutex> lk(mWorkerMutex);
        if (!mWorker.joinable()) return;
        mWorkerQuit = true;
    }
    mWorkerCv.notify_all();
    mWorker.join();
}

void LinkSession::workerLoop() {
    std::unique_lock<std::mutex> lk(mWorkerMutex);
    while (!mWorkerQuit) {
        // Wakes for a quit, for a request, or after 250 ms, so the tick runs about four times a
        // second and once more after each request.
        mWorkerCv.wait_for(lk, std::chrono::milliseconds(250),
                           [this] { return mWorkerQuit || mPendingEnable >= 0; });
        if (mWorkerQuit) break;
        // Taken and cleared under the lock, so a request that arrives during the callbacks is kept
        // for the next round. Of several waiting requests only the latest counts.
        const int req = mPendingEnable;
        mPendingEnable = -1;
        // The callbacks run unlocked; one that called requestSetLinkEnabledAsync would otherwise
        // deadlock.
        lk.unlock();
        if (req == 1 && !isEnabled() && mApplyVisibility)
            mApplyVisibility(LinkVisibility(mLastNonOff.load(std::memory_order_acquire)));
        else if (req == 0 && mApplyVisibility)
            mApplyVisibility(LinkVisibility::Off);
        if (mTick) mTick();
        lk.lock();
    }
}

void LinkSession::setApplyVisibility(std::function<void(LinkVisibility)> fn) {
    mApplyVisibility = std::move(fn);
}

void LinkSession::setBpm(double bpm) {
    bpm = std::clamp(bpm, 20.0, 999.0);
    const int64_t now = linkClockMicrosRaw();
    {
        std::lock_guard<std::mutex> lk(mStateMutex);
        // Keep the beat continuous across the tempo change.
        const double beat = double(now - mBeatOriginMicros) * mTempo / 60e6;
        mTempo = bpm;
        // At 120 BPM, 10 s after the origin, the beat is 20. Changing to 60 BPM puts the origin 20
        // s back, which again gives beat 20 now.
        mBeatOriginMicros = now - int64_t(std::llround(beat * 60e6 / bpm));
    }
    if (CorvClockState* s = mClock.state()) CorvClockState_Store(s->bpm, bpm);
}

void LinkSession::setIsPlaying(bool playing, double atNtpSeconds) {
    {
        std::lock_guard<std::mutex> lk(mStateMutex);
        mPlaying = playing;
        mTimeForIsPlayingMicros = linkClockMicrosRaw();
    }
    if (CorvClockState* s = mClock.state()) {
        // The time is stored before the release store of is_playing, so a reader that acquires the
        // new flag also sees its time.
        CorvClockState_Store(s->is_playing_at_ntp, atNtpSeconds);
        s->is_playing.store(playing ? 1u : 0u, std::memory_order_release);
    }
}

void LinkSession::setStartStopSyncEnabled(bool enabled) {
    mStartStopSync.store(enabled, std::memory_order_release);
    // The atomic or/and touches one bit and leaves flags set by other threads alone.
    if (CorvClockState* s = mClock.state()) {
        if (enabled)
            s->flags.fetch_or(QX_FLAG_START_STOP_SYNC, std::memory_order_acq_rel);
        else
            s->flags.fetch_and(~QX_FLAG_START_STOP_SYNC, std::memory_order_acq_rel);
    }
}

void LinkSession::requestSetLinkEnabledAsync(bool enabled) {
    {
        std::lock_guard<std::mutex> lk(mWorkerMutex);
        mPendingEnable = enabled ? 1 : 0;
    }
    mWorkerCv.notify_all();
}

int64_t LinkSession::timeForIsPlayingMicros() const {
    std::lock_guard<std::mutex> lk(mStateMutex);
    return mTimeForIsPlayingMicros;
}

double LinkSession::tempo() const {
    std::lock_guard<std::mutex> lk(mStateMutex);
    return mTempo;
}

double LinkSession::beatAtLinkTime(int64_t linkMicros, double) const {
    std::lock_guard<std::mutex> lk(mStateMutex);
    return double(linkMicros - mBeatOriginMicros) * mTempo / 60e6;
}

// The inverse of beatAtLinkTime, rounded to a microsecond: beat 1 at 120 BPM is 500000 after the
// origin. The clamp in setBpm keeps the divisor above zero.
int64_t LinkSession::timeAtBeatLinkMicros(double beat, double) const {
    std::lock_guard<std::mutex> lk(mStateMutex);
    return mBeatOriginMicros + int64_t(std::llround(beat * 60e6 / mTempo));
}

void LinkSession::setTempoChangedCallback(std::function<void(double)> fn) {
    std::lock_guard<std::mutex> lk(mStateMutex);
    mTempoCb = std::move(fn);
}
void LinkSession::setNumPeersChangedCallback(std::function<void(uint32_t)> fn) {
    std::lock_guard<std::mutex> lk(mStateMutex);
    mPeersCb = std::move(fn);
}
void LinkSession::setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) {
    std::lock_guard<std::mutex> lk(mStateMutex);
    mStartStopCb = std::move(fn);
}

LinkVisibility LinkSession::getVisibility() const {
    if (!isEnabled()) return LinkVisibility::Off;
    return mLoopbackOnly.load(std::memory_order_acquire) ? LinkVisibility::LoopbackOnly
                                                         : LinkVisibility::NetworkWide;
}

void LinkSession::setLastNonOffVisibility(LinkVisibility v) {
    // Off is ignored, so that enabling later has a real mode to return to.
    if (v != LinkVisibility::Off) mLastNonOff.store(int(v), std::memory_order_release);
}

void LinkSession::prepareDisable() { mEnabled.store(false, std::memory_order_release); }

void LinkSession::enableWithPriority() { mEnabled.store(true, std::memory_order_release); }

// Null becomes an empty name. Replacing the string invalidates pointers obtained earlier from
// peerName.
void LinkSession::setPeerName(const char* name) {
    std::string s = name ? name : "";
    if (s.size() > 256) s.resize(256);
    mPeerName = std::move(s);
}

void LinkSession::publishLinkClockMetrics(PerformanceMetrics* m, double quantum) {
    if (!m) return;
    // The audio thread must not wait for the state lock.
    std::unique_lock<std::mutex> lk(mStateMutex, std::try_to_lock);
    // A busy lock skips this update, and the metrics keep their last values.
    if (!lk.owns_lock()) return;
    const double tempo = mTempo;
    // Computed in place because beatAtLinkTime would lock mStateMutex a second time.
    const double beat = double(linkClockMicrosRaw() - mBeatOriginMicros) * tempo / 60e6;
    const bool playing = mPlaying;
    lk.unlock();
    double phase = 0.0;
    if (quantum > 0.0) {
        phase = std::fmod(beat, quantum);
        // fmod keeps the sign of the beat: beat -1 with quantum 4 gives -1, which becomes phase 3.
        if (phase < 0.0) phase += quantum;
    }
    m->link_peers.store(numPeers(), std::memory_order_relaxed);
    m->link_tempo_mbpm.store(tempo > 0.0 ? clock_metric_word(tempo * 1000.0 + 0.5) : 0u,
                             std::memory_order_relaxed);
    m->link_beat_centi.store(beat > 0.0 ? clock_metric_word(beat * 100.0) : 0u, std::memory_order_relaxed);
    m->link_phase_centi.store(phase > 0.0 ? clock_metric_word(phase * 100.0) : 0u,
                              std::memory_order_relaxed);
    m->link_playing.store(playing ? 1u : 0u, std::memory_order_relaxed);
}
