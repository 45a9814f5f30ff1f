/*
 * Adapts Link's controller to the program: options for the discovery sockets, the hand-over of
 * Hooks to the controller's context, and session-state snapshots. A caller captures a
 * SessionState, changes it locally and commits it; what differs from the capture goes to the
 * controller under a fresh stamp. The audio capture and commit use the controller's real-time
 * calls, the app pair its ordinary ones.
 */
#include "clock/linkhost/LinkHost.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace corvantine::linkhost {

namespace {
// Carries the hooks from HostLink's constructor to the Context built inside the controller. One
// slot per thread keeps simultaneous constructions apart.
thread_local std::shared_ptr<Hooks> tConstructingHooks;
}

void keepToOwnMembership(int fd) {
    const int off = 0;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

void keepToLoopbackDevice(int fd) {
    keepToOwnMembership(fd);
    // Refused before Linux 5.7 without CAP_NET_RAW: the membership, made on
    // loopback only, still keeps other interfaces' traffic out.
    static constexpr char kLoopback[] = "lo";
    (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kLoopback, sizeof kLoopback - 1);
}

void setConstructingHooks(std::shared_ptr<Hooks> hooks) { tConstructingHooks = std::move(hooks); }

std::shared_ptr<Hooks> takeConstructingHooks() {
    std::shared_ptr<Hooks> h = std::move(tConstructingHooks);
    tConstructingHooks.reset();
    // An empty slot yields fresh hooks, as the Context constructor calls through the pointer at
    // once.
    return h ? h : std::make_shared<Hooks>();
}

void Hooks::attach(std::function<void(std::function<void()>)> post) {
    std::lock_guard<std::mutex> lk(mMutex);
    mPost = std::move(post);
}

void Hooks::detach() {
    // post runs mPost under the same mutex, so once this returns no call into the context is under
    // way and the context may be stopped.
    std::lock_guard<std::mutex> lk(mMutex);
    mPost = nullptr;
}

bool Hooks::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lk(mMutex);
    if (!mPost) return false;
    mPost(std::move(task));
    return true;
}

// Takes the clock or one past the last stamp, whichever is later: after 1000, a clock still at
// 1000 gives 1001, one at 5000 gives 5000. A failed exchange reloads prev, and next is worked out
// again.
Micros nextCommitStamp(Micros now) {
    static std::atomic<int64_t> last{0};
    int64_t prev = last.load(std::memory_order_relaxed);
    int64_t next = 0;
    do {
        next = std::max<int64_t>(now.count(), prev + 1);
    } while (!last.compare_exchange_weak(prev, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    return Micros(next);
}

// --- session state ---

void SessionState::setTempo(double bpm, Micros at) {
    using namespace ableton::link;
    const Timeline wanted = clampTempo(Timeline{Tempo(bpm), mState.timeline.toBeats(at), at});
    // The beat origin stays and the time origin moves, so the beat at `at` is unchanged. With both
    // origins at 0, going from 120 to 60 bpm at 4 s (beat 8) puts the time origin at 4 - 8 = -4 s.
    mState.timeline.tempo = wanted.tempo;
    mState.timeline.timeOrigin = wanted.fromBeats(mState.timeline.beatOrigin);
}

double SessionState::beatOrigin() const { return mState.timeline.beatOrigin.floating(); }

namespace {
// NaN and infinity fail too. 2^38 beats are about 2.7e17 millionths, some 33 times below the
// 64-bit maximum, which leaves room for sums.
bool withinBeats(double v) { return std::isfinite(v) && std::fabs(v) <= SessionState::kMaxBeats; }
}  // namespace

// Worked out in doubles first, where nothing overflows.
bool SessionState::beatsFitAt(Micros t, double quantum) const {
    const ableton::link::Timeline& tl = mState.timeline;
    const double perBeat = double(tl.tempo.microsPerBeat().count());
    if (!withinBeats(quantum) || !(perBeat > 0.0)) return false;
    const double fromOrigin = (double(t.count()) - double(tl.timeOrigin.count())) / perBeat;
    return withinBeats(fromOrigin) && withinBeats(tl.beatOrigin.floating() + fromOrigin);
}

bool SessionState::beatsFit(double beat, double quantum) const {
    const ableton::link::Timeline& tl = mState.timeline;
    return withinBeats(quantum) && withinBeats(beat) && withinBeats(beat - tl.beatOrigin.floating()) &&
           double(tl.tempo.microsPerBeat().count()) > 0.0;
}

double SessionState::beatAtTime(Micros t, double quantum) const {
    using namespace ableton::link;
    if (!beatsFitAt(t, quantum)) return std::numeric_limits<double>::quiet_NaN();
    return toPhaseEncodedBeats(mState.timeline, t, Beats{quantum}).floating();
}

double SessionState::phaseAtTime(Micros t, double quantum) const {
    using namespace ableton::link;
    if (!beatsFitAt(t, quantum)) return std::numeric_limits<double>::quiet_NaN();
    return phase(Beats{beatAtTime(t, quantum)}, Beats{quantum}).floating();
}

Micros SessionState::timeAtBeat(double beat, double quantum) const {
    using namespace ableton::link;
    if (!beatsFit(beat, quantum)) return kNoTime;
    return fromPhaseEncodedBeats(mState.timeline, Beats{beat}, Beats{quantum});
}

void SessionState::requestBeatAtTime(double beat, Micros t, double quantum) {
    using namespace ableton::link;
    // Checked before any change, so a refused request leaves the snapshot as it was. With peers,
    // quantum 4, beat 5 at t and beat 0 wanted, the next match is beat 8, and t becomes its time.
    if (!beatsFitAt(t, quantum) || !beatsFit(beat, quantum)) return;
    // With peers present the request waits for the next matching phase, so
    // the session's bar lines stay where they are.
    if (mRespectQuantum)
        t = timeAtBeat(nextPhaseMatch(Beats{beatAtTime(t, quantum)}, Beats{beat}, Beats{quantum}).floating(),
                       quantum);
    forceBeatAtTime(beat, t, quantum);
}

void SessionState::forceBeatAtTime(double beat, Micros t, double quantum) {
    using namespace ableton::link;
    if (!beatsFitAt(t, quantum) || !beatsFit(beat, quantum)) return;
    const Beats current{beatAtTime(t, quantum)};
    // Splits the jump in two. With quantum 4, current 5.5 and beat 0, inPhase is 4: the shift by
    // -1.5 moves the bar lines, then the beat origin drops by 4, a whole quantum, which leaves the
    // phase alone.
    const Beats inPhase = closestPhaseMatch(current, Beats{beat}, Beats{quantum});
    mState.timeline = shiftClientTimeline(mState.timeline, inPhase - current);
    mState.timeline.beatOrigin = mState.timeline.beatOrigin + (Beats{beat} - inPhase);
}

ableton::link::IncomingClientState SessionState::changes(Micros stamp) const {
    using namespace ableton::link;
    IncomingClientState in{};
    // Unchanged parts stay empty, so a commit does not put an old tempo or transport over a newer
    // one. A value changed and set back counts as unchanged.
    if (mOriginal.timeline != mState.timeline) in.timeline = OptionalTimeline{mState.timeline};
    if (mOriginal.startStopState != mState.startStopState)
        in.startStopState = OptionalClientStartStopState{
            ClientStartStopState{mState.startStopState.isPlaying, mState.startStopState.time, stamp}};
    in.timelineTimestamp = stamp;
    return in;
}

// --- the participant ---

HostLink::HostLink(double bpm)
    : mHooks(std::make_shared<Hooks>()),
      mController((setConstructingHooks(mHooks), ableton::link::Tempo(bpm)),
                  [this](std::size_t n) {
                      // The mutex is held during the call, so a callback that sets a callback on
                      // this object would deadlock.
                      std::lock_guard<std::mutex> lk(mCallbackMutex);
                      mPeerCountCb(n);
                  },
                  [this](ableton::link::Tempo t) {
                      std::lock_guard<std::mutex> lk(mCallbackMutex);
                      mTempoCb(t);
                  },
                  [this](bool playing) {
                      std::lock_guard<std::mutex> lk(mCallbackMutex);
                      mStartStopCb(playing);
                  },
                  mClock) {
    // The comma expression above fills the slot before the controller is constructed. Clearing it
    // keeps these hooks from a later context on this thread.
    setConstructingHooks(nullptr);
}

void HostLink::setNumPeersCallback(std::function<void(std::size_t)> fn) {
    std::lock_guard<std::mutex> lk(mCallbackMutex);
    // An empty function becomes a no-op, since the controller's lambda calls it untested and an
    // empty std::function throws.
    mPeerCountCb = fn ? PeerCountCallback(std::move(fn)) : PeerCountCallback([](std::size_t) {});
}

void HostLink::setTempoCallback(std::function<void(double)> fn) {
    std::lock_guard<std::mutex> lk(mCallbackMutex);
    if (fn)
        mTempoCb = [fn = std::move(fn)](ableton::link::Tempo t) { fn(t.bpm()); };
    else
        mTempoCb = [](ableton::link::Tempo) {};
}

void HostLink::setStartStopCallback(std::function<void(bool)> fn) {
    std::lock_guard<std::mutex> lk(mCallbackMutex);
    mStartStopCb = fn ? StartStopCallback(std::move(fn)) : StartStopCallback([](bool) {});
}

SessionState HostLink::captureAppSessionState() const {
    // Peer presence is fixed at capture and decides how requestBeatAtTime treats this snapshot,
    // even if peers come or go before the commit.
    return SessionState(toApiState(mController.clientState()), numPeers() > 0, mHooks->peers.ownSessionId());
}

void HostLink::commitAppSessionState(const SessionState& s) {
    mController.setClientState(s.changes(nextCommitStamp(mClock.micros())));
}

SessionState HostLink::captureAudioSessionState() const {
    return SessionState(captureAudioApiState(), numPeers() > 0, mHooks->peers.ownSessionId());
}

void HostLink::commitAudioSessionState(const SessionState& s) {
    mController.setClientStateRtSafe(s.changes(nextCommitStamp(mClock.micros())));
}

std::vector<PeerRecord> HostLink::sessionPeers() const {
    if (!isEnabled()) return {};
    return mHooks->peers.sessionPeers();
}

}  // namespace corvantine::linkhost
