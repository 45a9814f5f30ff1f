/*
 * Runs an Ableton Link participant and mirrors its tempo, beat origin and transport into the
 * clock's shared state. Changes flow both ways: the setters capture Link's session state, edit
 * that copy, commit it and then store the result for the clock, while Link's callbacks store the
 * same fields before they call the client. When the clock has no state, the stores are skipped and
 * Link still gets the change. A worker thread carries out deferred on/off requests and the
 * periodic tick, so the requester does not wait for the switch. The visibility function has to be
 * set before that worker starts.
 */
#include "clock/LinkSession.h"

#include "clock/CorvClock.h"
#include "clock/linkaudio/LinkAudio.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "clock/linkhost/LinkHost.h"

using corvantine::linkhost::HostLink;
using corvantine::linkhost::Micros;

namespace link_session_file {
namespace {

// Clients rename the peer; the configured application name does not reach it.
constexpr const char* kDefaultPeerName = "Corvantine";

// Raises the thread it runs on to SCHED_FIFO 35 and puts back what it found.
// Only ever used on Link's network thread.
class ThreadPriority {
public:
    // Acts on the calling thread, so it has to be run on the thread it is meant for. The old
    // policy is saved only while none is held: a second call would otherwise save priority 35 as
    // the value to go back to.
    void setHigh() {
        if (!mSaved && pthread_getschedparam(pthread_self(), &mPolicy, &mParam) == 0) mSaved = true;
        sched_param high{};
        high.sched_priority = 35;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &high);
    }
    // Does nothing without a saved policy, so a disable that no enable came before leaves the
    // thread alone. Clearing the mark lets the next setHigh save afresh.
    void reset() {
        if (!mSaved) return;
        pthread_setschedparam(pthread_self(), mPolicy, &mParam);
        mSaved = false;
    }

private:
    bool mSaved = false;
    int mPolicy = SCHED_OTHER;
    sched_param mParam{};
};

// Two lower-case digits a byte, zero-padded so that ids keep one length: bytes 10 and 255 give
// "0aff". The buffer holds the two digits and the terminator.
std::string hexNodeId(const ableton::link::NodeId& id) {
    std::string out;
    char b[3];
    for (uint8_t byte : id) {
        std::snprintf(b, sizeof b, "%02x", unsigned(byte));
        out += b;
    }
    return out;
}

}  // namespace
}  // namespace link_session_file

double corvantine::wallClockNTP() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const double ns = double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
    // NTP counts from 1900 and CLOCK_REALTIME from 1970: 25567 days of 86400 s lie between them.
    // At this size a double resolves about half a microsecond.
    return ns / 1e9 + 2208988800.0;
}

struct LinkSession::Impl {
    Impl(CorvClock& c, std::function<void()> tick)
        : clock(c), periodicTick(std::move(tick)), peerNameCache(link_session_file::kDefaultPeerName), link(120.0) {}

    void applyTempoChange(double bpm, const std::function<void(double)>& appTempoCb);
    void applyStartStop(bool playing, const std::function<void(bool, int64_t)>& appStartStopCb);
    void workerLoop();

    // Borrowed: the clock has to outlive the session, whose Link callbacks reach it.
    CorvClock& clock;
    std::function<void()> periodicTick;
    // Called by the worker without a lock, hence set before startWorker.
    std::function<void(LinkVisibility)> applyVisibility;
    link_session_file::ThreadPriority threadPriority;
    std::string peerNameCache;
    // Written under the visibility lock, read by the worker without it.
    std::atomic<int> lastNonOffVisibility{int(LinkVisibility::LoopbackOnly)};
    std::thread deferredWorker;
    std::mutex deferredMtx;
    std::condition_variable deferredCv;
    // -1 for no request, 0 for off, 1 for on. One slot, not a queue: a newer request replaces one
    // not yet taken.
    std::atomic<int32_t> deferredLinkEnableReq{-1};
    std::atomic<bool> deferredQuit{false};
    std::mutex visibilityMtx;
    // Last, so that it goes first: its threads may still run work that
    // reaches the fields above.
    HostLink link;
    // After the participant it rides on, so that it is gone before it.
    corvantine::linkaudio::LinkAudio linkAudio{link};
};

// Re-derives the beat origin along with the tempo, since an origin worked out for the old tempo
// would put the present beat elsewhere. Link's time and the wall clock are read back to back so
// that both name the same moment.
void LinkSession::Impl::applyTempoChange(double bpm, const std::function<void(double)>& appTempoCb) {
    const double tempo = bpm >= 1.0 ? bpm : 1.0;  // NaN fails the test too
    const auto state = link.captureAppSessionState();
    const Micros now = link.now();
    const double ntp = corvantine::wallClockNTP();
    // Link's thread: the engine may move the state out of the segment meanwhile.
    const CorvClock::StateUse use(clock);
    if (CorvClockState* s = use.get()) {
        const double beat = state.beatAtTime(now, 4.0);
        CorvClockState_Store(s->beat_origin_ntp, corvantine::originFor(ntp, beat, tempo));
        CorvClockState_Store(s->bpm, tempo);
    }
    // Runs even when the clock has no state, gets the tempo after the floor of 1 (0.5 arrives as
    // 1), and is called while the state is still held in use.
    if (appTempoCb) appTempoCb(tempo);
}

void LinkSession::Impl::applyStartStop(bool playing, const std::function<void(bool, int64_t)>& appStartStopCb) {
    const CorvClock::StateUse use(clock);
    if (CorvClockState* s = use.get()) {
        // The time goes in before the flag's release store: a reader that acquires the new flag
        // also sees the time belonging to it.
        CorvClockState_Store(s->is_playing_at_ntp, corvantine::wallClockNTP());
        s->is_playing.store(playing ? 1u : 0u, std::memory_order_release);
    }
    // The client gets Link's own time of the transport change in microseconds, not the wall-clock
    // time stored above.
    const int64_t at = link.captureAppSessionState().timeForIsPlaying().count();
    if (appStartStopCb) appStartStopCb(playing, at);
}

void LinkSession::Impl::workerLoop() {
    for (;;) {
        int32_t req = -1;
        {
            std::unique_lock<std::mutex> lk(deferredMtx);
            // Wakes at once for a request or a quit, otherwise after 250 ms. A timeout leaves the
            // request at -1, so that pass only runs the tick.
            deferredCv.wait_for(lk, std::chrono::milliseconds(250), [this] {
                return deferredQuit.load() || deferredLinkEnableReq.load() != -1;
            });
            if (deferredQuit.load()) return;
            // Taking and clearing in one step hands each request out once. The lock ends with this
            // block, so a slow visibility switch below does not hold up the next requester.
            req = deferredLinkEnableReq.exchange(-1);
        }
        if (req == 1) {
            // An "on" while Link already runs changes nothing. Otherwise it returns to the
            // visibility last used, so a session that was loopback-only does not come back
            // network-wide.
            if (applyVisibility && !link.isEnabled()) applyVisibility(LinkVisibility(lastNonOffVisibility.load()));
        } else if (req == 0) {
            if (applyVisibility) applyVisibility(LinkVisibility::Off);
        }
        if (periodicTick) periodicTick();
    }
}

LinkSession::LinkSession(CorvClock& clock, std::function<void()> periodicTick)
    : mImpl(std::make_unique<Impl>(clock, std::move(periodicTick))) {}

std::unique_ptr<CorvClockLink> makeCorvClockLink(CorvClock& clock, std::function<void()> periodicTick) {
    return std::make_unique<LinkSession>(clock, std::move(periodicTick));
}

// The worker uses Impl's fields, and destroying a joinable std::thread ends the process, so it is
// joined before the members go.
LinkSession::~LinkSession() { stopWorker(); }

void LinkSession::startWorker() {
    // A second start is ignored while a worker exists. After stopWorker the thread is no longer
    // joinable, and clearing the quit flag allows a new start.
    if (mImpl->deferredWorker.joinable()) return;
    mImpl->deferredQuit.store(false);
    mImpl->deferredWorker = std::thread([this] {
        pthread_setname_np(pthread_self(), "link-deferred");
        mImpl->workerLoop();
    });
}

// Must not be called from the worker itself, for instance out of the periodic tick, as a thread
// cannot join itself. A request still waiting is not carried out: the loop looks at quit first.
void LinkSession::stopWorker() {
    {
        std::lock_guard<std::mutex> lk(mImpl->deferredMtx);
        // Set under the mutex, or the worker could test its condition, miss the flag and the
        // notify, and sleep out its 250 ms.
        mImpl->deferredQuit.store(true);
    }
    mImpl->deferredCv.notify_all();
    if (mImpl->deferredWorker.joinable()) mImpl->deferredWorker.join();
}

void LinkSession::setApplyVisibility(std::function<void(LinkVisibility)> fn) {
    mImpl->applyVisibility = std::move(fn);
}

// Returns without waiting for the switch. On followed by off before the worker wakes leaves just
// the off.
void LinkSession::requestSetLinkEnabledAsync(bool enabled) {
    {
        std::lock_guard<std::mutex> lk(mImpl->deferredMtx);
        mImpl->deferredLinkEnableReq.store(enabled ? 1 : 0);
    }
    mImpl->deferredCv.notify_all();
}

corvantine::linkaudio::LinkAudio& LinkSession::linkAudio() { return mImpl->linkAudio; }
// Points to the HostLink itself, so a user has to cast it back to exactly that type. Valid as long
// as the session.
void* LinkSession::audioThreadLinkSessionPtr() { return &mImpl->link; }
HostLink& LinkSession::link() { return mImpl->link; }

bool LinkSession::isEnabled() const { return mImpl->link.isEnabled(); }

LinkVisibility LinkSession::getVisibility() const {
    // The loopback setting keeps its value while Link is off, so it says nothing until Link is
    // known to run.
    if (!isEnabled()) return LinkVisibility::Off;
    return corvantine::linkhost::loopbackOnly().load() ? LinkVisibility::LoopbackOnly : LinkVisibility::NetworkWide;
}

LinkVisibility LinkSession::lastNonOffVisibility() const { return LinkVisibility(mImpl->lastNonOffVisibility.load()); }
void LinkSession::setLastNonOffVisibility(LinkVisibility v) { mImpl->lastNonOffVisibility.store(int(v)); }
void LinkSession::setLoopbackOnly(bool on) { corvantine::linkhost::loopbackOnly().store(on); }
// For callers to hold around a visibility change; the methods here do not lock it themselves.
std::mutex& LinkSession::visibilityMutex() { return mImpl->visibilityMtx; }

void LinkSession::prepareDisable() {
    Impl& d = *mImpl;
    // Byes for the published channels leave while Link still runs.
    d.linkAudio.enableLinkAudio(false);
    d.link.enable(false);
    d.link.forgetPeers();
    // Sent to Link's thread because the priority calls act on whichever thread runs them.
    d.link.callOnLinkThread([&d] { d.threadPriority.reset(); });
}

// The reverse of prepareDisable: Link comes up first, since Link Audio rides on it.
void LinkSession::enableWithPriority() {
    Impl& d = *mImpl;
    d.link.enable(true);
    d.link.callOnLinkThread([&d] { d.threadPriority.setHigh(); });
    d.linkAudio.enableLinkAudio(true);
}

void LinkSession::setStartStopSyncEnabled(bool enabled) {
    mImpl->link.enableStartStopSync(enabled);
    // Atomic bit operations change this one flag and keep the others, even if another thread sets
    // one meanwhile.
    if (CorvClockState* s = mImpl->clock.state()) {
        if (enabled)
            s->flags.fetch_or(QX_FLAG_START_STOP_SYNC, std::memory_order_acq_rel);
        else
            s->flags.fetch_and(~QX_FLAG_START_STOP_SYNC, std::memory_order_acq_rel);
    }
}

bool LinkSession::isStartStopSyncEnabled() const { return mImpl->link.isStartStopSyncEnabled(); }

// Null counts as an empty name, and a name equal to the cached one is not announced again.
void LinkSession::setPeerName(const char* name) {
    // Base Link has no peer names: Link Audio announces it.
    const std::string n = name ? name : "";
    if (n == mImpl->peerNameCache) return;
    mImpl->peerNameCache = n;
    mImpl->linkAudio.setPeerName(n);
}

// The pointer is into the cached string: it holds until the name next changes or the session ends.
const char* LinkSession::peerName() const { return mImpl->peerNameCache.c_str(); }
uint32_t LinkSession::numPeers() const { return uint32_t(mImpl->link.numPeers()); }

std::vector<PeerInfo> LinkSession::listPeers() const {
    std::vector<PeerInfo> rows;
    for (const auto& p : mImpl->link.sessionPeers()) {
        PeerInfo r;
        r.nodeId = link_session_file::hexNodeId(p.id);
        r.gatewayIp = p.gateway.to_string();
        r.isLoopback = corvantine::linkhost::isLoopbackAddress(p.gateway);
        r.measurementIp = p.measurement.address().to_string();
        r.measurementPort = p.measurement.port();
        // A peer without Link Audio advertises no endpoint: its row keeps '' and 0.
        if (p.audio) {
            r.audioIp = p.audio->address().to_string();
            r.audioPort = p.audio->port();
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

double LinkSession::beatAtLinkTime(int64_t t, double quantum) const {
    return mImpl->link.captureAppSessionState().beatAtTime(Micros(t), quantum);
}

double LinkSession::phaseAtLinkTime(int64_t t, double quantum) const {
    return mImpl->link.captureAppSessionState().phaseAtTime(Micros(t), quantum);
}

int64_t LinkSession::timeAtBeatLinkMicros(double beat, double quantum) const {
    return mImpl->link.captureAppSessionState().timeAtBeat(beat, quantum).count();
}

int64_t LinkSession::timeForIsPlayingMicros() const {
    return mImpl->link.captureAppSessionState().timeForIsPlaying().count();
}

double LinkSession::tempo() const { return mImpl->link.captureAppSessionState().tempo(); }

void LinkSession::setBpm(double bpm) {
    HostLink& link = mImpl->link;
    auto state = link.captureAppSessionState();
    state.setTempo(bpm, link.now());
    link.commitAppSessionState(state);
    if (CorvClockState* s = mImpl->clock.state()) CorvClockState_Store(s->bpm, bpm);
}

// Link dates the change with its own present time; atNtpSeconds goes only to the clock's state,
// stored ahead of the flag as in applyStartStop.
void LinkSession::setIsPlaying(bool playing, double atNtpSeconds) {
    HostLink& link = mImpl->link;
    auto state = link.captureAppSessionState();
    state.setIsPlaying(playing, link.now());
    link.commitAppSessionState(state);
    if (CorvClockState* s = mImpl->clock.state()) {
        CorvClockState_Store(s->is_playing_at_ntp, atNtpSeconds);
        s->is_playing.store(playing ? 1u : 0u, std::memory_order_release);
    }
}

namespace link_session_file {
namespace {
// Shared path of the two beat setters. The change is made on a captured copy, and the tempo is
// read from it for the origin, which pairs the caller's beat with the caller's wall-clock time.
template <typename Change>
void changeBeat(CorvClock& clock, HostLink& link, double beat, double ntp, Change change) {
    auto state = link.captureAppSessionState();
    change(state);
    double tempo = state.tempo();
    // Written as a negated test so that NaN, which fails every comparison, also ends up at 1.
    if (!(tempo >= 1.0)) tempo = 1.0;
    link.commitAppSessionState(state);
    if (CorvClockState* s = clock.state())
        CorvClockState_Store(s->beat_origin_ntp, corvantine::originFor(ntp, beat, tempo));
}
}  // namespace
}  // namespace link_session_file

// With peers in the session, Link maps the beat to the next moment whose phase matches it, so as
// not to disturb them.
void LinkSession::requestBeatAtTime(double beat, double ntpSeconds, double quantum) {
    HostLink& link = mImpl->link;
    link_session_file::changeBeat(mImpl->clock, link, beat, ntpSeconds,
               [&](auto& st) { st.requestBeatAtTime(beat, link.now(), quantum); });
}

// Unlike the request, this moves the beat at once, and the peers' timeline along with it.
void LinkSession::forceBeatAtTime(double beat, double ntpSeconds, double quantum) {
    HostLink& link = mImpl->link;
    link_session_file::changeBeat(mImpl->clock, link, beat, ntpSeconds,
               [&](auto& st) { st.forceBeatAtTime(beat, link.now(), quantum); });
}

// The client functions travel inside the handlers Link holds under its own
// lock, so replacing them never races a delivery in progress.
void LinkSession::setTempoChangedCallback(std::function<void(double)> fn) {
    Impl& d = *mImpl;
    // An empty function is fine: the handler still updates the clock's state and only skips the
    // client.
    d.link.setTempoCallback([&d, fn = std::move(fn)](double bpm) { d.applyTempoChange(bpm, fn); });
}

void LinkSession::setNumPeersChangedCallback(std::function<void(uint32_t)> fn) {
    mImpl->link.setNumPeersCallback([fn = std::move(fn)](std::size_t n) {
        if (fn) fn(uint32_t(n));
    });
}

void LinkSession::setStartStopChangedCallback(std::function<void(bool, int64_t)> fn) {
    Impl& d = *mImpl;
    d.link.setStartStopCallback([&d, fn = std::move(fn)](bool playing) { d.applyStartStop(playing, fn); });
}

void CorvClockLink::publishLinkClockMetrics(PerformanceMetrics* m, double quantum) const {
    if (!m) return;
    // The cast relies on the object being a LinkSession, the type makeCorvClockLink creates.
    const HostLink& link = static_cast<const LinkSession&>(*this).mImpl->link;
    // The audio thread's capture without the session id, which the figures
    // do not need and whose word lies apart from the timeline's.
    const auto state = link.captureAudioApiState();
    const corvantine::linkhost::TimelineFigures f = corvantine::linkhost::timelineFiguresAt(state, link.now(), quantum);
    m->link_peers.store(uint32_t(link.numPeers()), std::memory_order_relaxed);
    // Thousandths of a BPM, rounded: 123.4567 becomes 123457. A tempo of zero, below or NaN gives
    // 0.
    m->link_tempo_mbpm.store(f.tempo > 0.0 ? uint32_t(int64_t(f.tempo * 1000.0 + 0.5)) : 0u,
                             std::memory_order_relaxed);
    // Hundredths, cut off rather than rounded: beat 7.259 becomes 725. Beats before zero show as
    // 0, since the field is unsigned.
    m->link_beat_centi.store(f.beat > 0.0 ? uint32_t(int64_t(f.beat * 100.0)) : 0u, std::memory_order_relaxed);
    m->link_phase_centi.store(f.phase > 0.0 ? uint32_t(int64_t(f.phase * 100.0)) : 0u, std::memory_order_relaxed);
    m->link_playing.store(f.playing ? 1u : 0u, std::memory_order_relaxed);
}
