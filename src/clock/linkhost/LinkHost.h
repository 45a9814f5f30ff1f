// The host's own layer under Ableton Link: an I/O context for Link's
// controller that names Link's threads, lets the session run work on Link's
// network thread, and taps every discovery socket so the host can list the
// peers of its session; plus the session-state snapshots the program reads
// and commits.
#pragma once

#include <ableton/discovery/IpV4Interface.hpp>
#include <ableton/link/ClientSessionTimelines.hpp>
#include <ableton/link/Controller.hpp>
#include <ableton/link/PeerState.hpp>
#include <ableton/link/Phase.hpp>
#include <ableton/link/SessionState.hpp>
#include <ableton/platforms/asio/Context.hpp>
#include <ableton/platforms/linux/Clock.hpp>
#include <ableton/platforms/posix/ScanIpIfAddrs.hpp>
#include <ableton/platforms/stl/Random.hpp>
#include <ableton/util/Log.hpp>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvantine::linkhost {

using Clock = ableton::platforms::linux::ClockMonotonicRaw;
using Micros = std::chrono::microseconds;

// One peer of the session on one path, as the discovery traffic shows it:
// through one of this node's gateways, from one of the peer's own.
struct PeerRecord {
    ableton::link::NodeId id{};
    ::asio::ip::address gateway;
    // The peer's discovery socket its ALIVEs and RESPONSEs on this path come
    // from. A gateway may hear one peer from two of its gateways (two
    // networks on one cable); each path keeps its own endpoints.
    ::asio::ip::udp::endpoint via;
    ableton::link::SessionId session{};
    ::asio::ip::udp::endpoint measurement;
    // The peer's Link Audio endpoint on this gateway, when it advertises one.
    std::optional<::asio::ip::udp::endpoint> audio;
    std::chrono::steady_clock::time_point expires;
};

using Id8 = std::array<uint8_t, 8>;

// A datagram's bytes, passed by value so that the compiler does not take
// Link's partly filled send buffers for reads of uninitialised memory.
struct ByteRange {
    const uint8_t* begin;
    const uint8_t* end;
};

// Peers seen on the discovery sockets, kept in Link's own order: by node id,
// then by gateway address (then by the peer's socket). Written on Link's
// network thread, read anywhere.
class PeerTable {
public:
    void sawOwnMessage(ByteRange bytes);
    void sawMessage(const ::asio::ip::address& gateway, const ::asio::ip::udp::endpoint& from, ByteRange bytes);
    void gatewayClosed(const ::asio::ip::address& gateway);
    void clear();
    // Members of this node's current session whose announcement has not run out.
    std::vector<PeerRecord> sessionPeers() const;

    // This node's id and session as its own last ALIVE or RESPONSE showed
    // them; all zero before the first went out. Lock-free for the audio thread.
    Id8 ownNodeId() const { return unpack(mOwnNode.load(std::memory_order_acquire)); }
    Id8 ownSessionId() const { return unpack(mOwnSession.load(std::memory_order_acquire)); }

private:
    static Id8 unpack(uint64_t v);
    std::atomic<uint64_t> mOwnNode{0};
    std::atomic<uint64_t> mOwnSession{0};
    mutable std::mutex mMutex;
    std::vector<PeerRecord> mPeers;
    bool mHaveSelf = false;
    ableton::link::NodeId mSelf{};
    ableton::link::SessionId mSelfSession{};
};

// What the context shares with the session that built it: the peer table
// and a way onto Link's network thread while that thread runs.
// The audio endpoints this node advertises in its own discovery messages,
// one per gateway, while Link Audio is on.
class AudioAdvert {
public:
    void set(const ::asio::ip::address_v4& gateway, uint16_t port);
    void remove(const ::asio::ip::address_v4& gateway);
    void clear();
    // The 14-byte `aep4` entry for the gateway; false when it has none.
    bool entryFor(const ::asio::ip::address& gateway, std::array<uint8_t, 14>& out) const;

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<::asio::ip::address_v4, uint16_t>> mEndpoints;
};

// Gateways Link runs discovery on now: one multicast socket each.
class GatewayList {
public:
    void opened(const ::asio::ip::address& gateway);
    void closed(const ::asio::ip::address& gateway);
    std::vector<::asio::ip::address> list() const;

private:
    mutable std::mutex mMutex;
    std::vector<std::pair<::asio::ip::address, int>> mOpen;
};

// Appends `entry` to an own ALIVE or RESPONSE in `buffer` (a copy of
// `bytes`); returns the new size, or 0 when the message is of another kind or
// would not fit.
std::size_t appendToOwnAnnouncement(ByteRange bytes, const std::array<uint8_t, 14>& entry, uint8_t* buffer,
                                    std::size_t capacity);

class Hooks {
public:
    PeerTable peers;
    AudioAdvert audio;
    GatewayList gateways;
    void attach(std::function<void(std::function<void()>)> post);
    void detach();
    bool post(std::function<void()> task);

private:
    std::mutex mMutex;
    std::function<void(std::function<void()>)> mPost;
};

// Names Link's threads so they can be told apart in a process listing.
struct ThreadFactory {
    template <typename Callable, typename... Args>
    static std::thread makeThread(std::string name, Callable&& f, Args&&... args) {
        std::thread t(std::forward<Callable>(f), std::forward<Args>(args)...);
        if (name.size() > 15) name.resize(15);
        pthread_setname_np(t.native_handle(), name.c_str());
        return t;
    }
};

// A multicast socket takes only the groups it joined itself, on the
// interface it joined them on. Every gateway's socket holds 0.0.0.0:20808,
// and by default each would also hear what arrives on the others: a peer's
// loopback ALIVE heard on the 10.x gateway, answered from there, and the
// peer listed on both gateways with the other one's endpoints.
void keepToOwnMembership(int fd);
// The same, and (where the kernel lets an unprivileged process bind to a
// device) only datagrams that arrive on the loopback device.
void keepToLoopbackDevice(int fd);

// Hooks handed to the context that the controller under construction creates.
void setConstructingHooks(std::shared_ptr<Hooks> hooks);
std::shared_ptr<Hooks> takeConstructingHooks();

struct GatewayTap {
    std::shared_ptr<Hooks> hooks;
    ::asio::ip::address gateway;
    bool multicast = false;
    GatewayTap(std::shared_ptr<Hooks> h, const ::asio::ip::address& g, bool m)
        : hooks(std::move(h)), gateway(g), multicast(m) {
        if (multicast) hooks->gateways.opened(gateway);
    }
    GatewayTap(const GatewayTap&) = delete;
    GatewayTap& operator=(const GatewayTap&) = delete;
    ~GatewayTap() {
        if (!multicast) return;
        hooks->peers.gatewayClosed(gateway);
        hooks->gateways.closed(gateway);
    }
};

// Link's socket with every datagram in either direction shown to the peer table.
template <std::size_t MaxPacketSize>
class TappedSocket {
public:
    using Inner = ableton::platforms::asio::Socket<MaxPacketSize>;
    TappedSocket(Inner inner, std::shared_ptr<GatewayTap> tap) : mInner(std::move(inner)), mTap(std::move(tap)) {}
    TappedSocket(const TappedSocket&) = delete;
    TappedSocket& operator=(const TappedSocket&) = delete;
    TappedSocket(TappedSocket&& rhs) : mInner(std::move(rhs.mInner)), mTap(std::move(rhs.mTap)) {}

    std::size_t send(const uint8_t* data, std::size_t numBytes, const ::asio::ip::udp::endpoint& to) {
        const ByteRange bytes{data, data + numBytes};
        mTap->hooks->peers.sawOwnMessage(bytes);
        // Peers address our audio socket only if every ALIVE and RESPONSE of
        // ours names it: one without the entry unsubscribes us.
        std::array<uint8_t, 14> entry;
        if (!mTap->multicast && mTap->hooks->audio.entryFor(mTap->gateway, entry)) {
            std::array<uint8_t, MaxPacketSize> out;
            if (const std::size_t n = appendToOwnAnnouncement(bytes, entry, out.data(), out.size())) {
                const std::size_t sent = mInner.send(out.data(), n, to);
                return sent >= n ? numBytes : sent;
            }
        }
        return mInner.send(data, numBytes, to);
    }

    template <typename Handler>
    void receive(Handler handler) {
        std::shared_ptr<GatewayTap> tap = mTap;
        mInner.receive([tap, handler](const ::asio::ip::udp::endpoint& from, auto begin, auto end) mutable {
            tap->hooks->peers.sawMessage(tap->gateway, from, ByteRange{&*begin, &*begin + (end - begin)});
            handler(from, begin, end);
        });
    }

    ::asio::ip::udp::endpoint endpoint() const { return mInner.endpoint(); }

private:
    Inner mInner;
    std::shared_ptr<GatewayTap> mTap;
};

// The I/O context Link's controller runs on: Link's own asio context inside,
// with tapped sockets and named threads.
class Context {
public:
    using Inner =
        ableton::platforms::asio::Context<ableton::platforms::posix::ScanIpIfAddrs, ableton::util::NullLog, ThreadFactory>;
    using Timer = typename Inner::Timer;
    using Log = typename Inner::Log;
    template <typename Handler, typename Duration>
    using LockFreeCallbackDispatcher = typename Inner::template LockFreeCallbackDispatcher<Handler, Duration>;
    template <std::size_t N>
    using Socket = TappedSocket<N>;

    template <typename ExceptionHandler>
    explicit Context(ExceptionHandler handler)
        : mHooks(takeConstructingHooks()), mInner(std::make_unique<Inner>(std::move(handler))) {
        Inner* inner = mInner.get();
        mHooks->attach([inner](std::function<void()> task) { inner->async(std::move(task)); });
    }
    Context(const Context&) = delete;
    Context(Context&& rhs) : mHooks(std::move(rhs.mHooks)), mInner(std::move(rhs.mInner)) {}
    ~Context() {
        if (mInner && mHooks) mHooks->detach();
    }

    void stop() {
        if (!mInner) return;
        mHooks->detach();
        mInner->stop();
    }

    template <std::size_t N>
    Socket<N> openUnicastSocket(const ::asio::ip::address_v4& addr) {
        return Socket<N>(mInner->template openUnicastSocket<N>(addr), std::make_shared<GatewayTap>(mHooks, addr, false));
    }
    template <std::size_t N>
    Socket<N> openMulticastSocket(const ::asio::ip::address_v4& addr) {
        auto inner = addr.is_loopback() ? openLoopbackMulticast<N>(addr) : openGatewayMulticast<N>(addr);
        return Socket<N>(std::move(inner), std::make_shared<GatewayTap>(mHooks, addr, true));
    }

    std::vector<::asio::ip::address> scanNetworkInterfaces() { return mInner->scanNetworkInterfaces(); }
    Timer makeTimer() const { return mInner->makeTimer(); }
    Log& log() { return mInner->log(); }
    template <typename Handler>
    void async(Handler handler) {
        mInner->async(std::move(handler));
    }

private:
    // Link's own multicast socket listens on 0.0.0.0:20808, where every host
    // that reaches this one may send, even while Link announces on loopback
    // only. This one takes the group's address (no unicast reaches it) on
    // the loopback device, with its membership there only: it hears what
    // loopback peers multicast and nothing else.
    template <std::size_t N>
    typename Socket<N>::Inner openLoopbackMulticast(const ::asio::ip::address_v4& addr) {
        // Opened for its I/O context, then made again as the group's socket.
        auto socket = mInner->template openUnicastSocket<N>(addr);
        auto& s = socket.mpImpl->mSocket;
        s.close();
        s.open(::asio::ip::udp::v4());
        s.set_option(::asio::ip::udp::socket::reuse_address(true));
        s.set_option(::asio::ip::multicast::enable_loopback(true));
        s.set_option(::asio::ip::multicast::outbound_interface(addr));
        keepToLoopbackDevice(s.native_handle());
        const ::asio::ip::udp::endpoint group = ableton::discovery::multicastEndpoint();
        s.bind(group);
        s.set_option(::asio::ip::multicast::join_group(group.address().to_v4(), addr));
        return socket;
    }

    // Link's socket for another interface, which hears only that interface:
    // the options Link gives it, and its own membership set before the bind,
    // so that not one datagram of another gateway is queued on it.
    template <std::size_t N>
    typename Socket<N>::Inner openGatewayMulticast(const ::asio::ip::address_v4& addr) {
        auto socket = mInner->template openUnicastSocket<N>(addr);
        auto& s = socket.mpImpl->mSocket;
        s.close();
        s.open(::asio::ip::udp::v4());
        s.set_option(::asio::ip::udp::socket::reuse_address(true));
        s.set_option(::asio::socket_base::broadcast(true));
        s.set_option(::asio::ip::multicast::enable_loopback(false));
        s.set_option(::asio::ip::multicast::outbound_interface(addr));
        keepToOwnMembership(s.native_handle());
        const ::asio::ip::udp::endpoint group = ableton::discovery::multicastEndpoint();
        s.bind(::asio::ip::udp::endpoint(::asio::ip::address_v4::any(), group.port()));
        s.set_option(::asio::ip::multicast::join_group(group.address().to_v4(), addr));
        return socket;
    }

    std::shared_ptr<Hooks> mHooks;
    std::unique_ptr<Inner> mInner;
};

// A snapshot of the Link timeline and transport, changed locally and
// committed back whole.
class SessionState {
public:
    SessionState(const ableton::link::ApiState& state, bool respectQuantum,
                 const std::array<uint8_t, 8>& sessionId = {})
        : mOriginal(state), mState(state), mRespectQuantum(respectQuantum), mSessionId(sessionId) {}

    // The session this node belonged to at capture; all zero before the
    // first discovery message went out.
    const std::array<uint8_t, 8>& sessionId() const { return mSessionId; }
    // The client timeline's beat origin at its time origin, which fixes how
    // this node's beat numbers sit against the session's shared beat grid.
    double beatOrigin() const;

    double tempo() const { return mState.timeline.tempo.bpm(); }
    void setTempo(double bpm, Micros at);
    // Link counts beats in 64-bit millionths and sums a few such counts per
    // answer, so a time, beat or quantum far outside a session's life
    // overflows inside it. Beats and quanta beyond kMaxBeats (or not finite)
    // are not handed to it: the beat and the phase are then NaN, the time
    // kNoTime, and the two requests change nothing.
    static constexpr double kMaxBeats = 274877906944.0;  // 2^38
    static constexpr Micros kNoTime = Micros::min();
    double beatAtTime(Micros t, double quantum) const;
    double phaseAtTime(Micros t, double quantum) const;
    Micros timeAtBeat(double beat, double quantum) const;
    void requestBeatAtTime(double beat, Micros t, double quantum);
    void forceBeatAtTime(double beat, Micros t, double quantum);
    void setIsPlaying(bool playing, Micros t) { mState.startStopState = {playing, t}; }
    bool isPlaying() const { return mState.startStopState.isPlaying; }
    Micros timeForIsPlaying() const { return mState.startStopState.time; }

    // The changes since capture, stamped for the commit.
    ableton::link::IncomingClientState changes(Micros stamp) const;

private:
    bool beatsFitAt(Micros t, double quantum) const;
    bool beatsFit(double beat, double quantum) const;

    ableton::link::ApiState mOriginal;
    ableton::link::ApiState mState;
    bool mRespectQuantum;
    std::array<uint8_t, 8> mSessionId;
};

// The timeline and transport of a client state, as a SessionState holds them.
inline ableton::link::ApiState toApiState(const ableton::link::ClientState& c) {
    return {c.timeline, {c.startStopState.isPlaying, c.startStopState.time}};
}

// What a SessionState of `state` says at `t` of its tempo, beat
// (beatAtTime), phase (phaseAtTime) and transport, to the bit, with the beat
// worked out once for both beat and phase. Inline, so that a caller reading
// it every block runs it from its own code.
struct TimelineFigures {
    double tempo;
    double beat;
    double phase;
    bool playing;
};
inline TimelineFigures timelineFiguresAt(const ableton::link::ApiState& state, Micros t, double quantum) {
    using namespace ableton::link;
    const Beats q{quantum};
    const double beat = toPhaseEncodedBeats(state.timeline, t, q).floating();
    return {state.timeline.tempo.bpm(), beat, phase(Beats{beat}, q).floating(), state.startStopState.isPlaying};
}

// Stamps of committed session states: never behind the clock and strictly
// increasing across the process, so two commits never share one.
Micros nextCommitStamp(Micros now);

// The program's Link participant on the host's context.
class HostLink {
public:
    using PeerCountCallback = std::function<void(std::size_t)>;
    using TempoCallback = std::function<void(ableton::link::Tempo)>;
    using StartStopCallback = std::function<void(bool)>;
    using Controller =
        ableton::link::Controller<PeerCountCallback, TempoCallback, StartStopCallback, Clock,
                                  ableton::platforms::stl::Random, Context>;

    explicit HostLink(double bpm);
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    void enable(bool on) { mController.enable(on); }
    bool isEnabled() const { return mController.isEnabled(); }
    void enableStartStopSync(bool on) { mController.enableStartStopSync(on); }
    bool isStartStopSyncEnabled() const { return mController.isStartStopSyncEnabled(); }
    std::size_t numPeers() const { return mController.numPeers(); }
    Micros now() const { return mClock.micros(); }

    void setNumPeersCallback(std::function<void(std::size_t)> fn);
    void setTempoCallback(std::function<void(double)> fn);
    void setStartStopCallback(std::function<void(bool)> fn);

    SessionState captureAppSessionState() const;
    void commitAppSessionState(const SessionState& s);
    // Real-time side: one audio thread only; neither blocks nor allocates.
    SessionState captureAudioSessionState() const;
    void commitAudioSessionState(const SessionState& s);
    // The timeline and transport of that capture alone, without the peer
    // count and session id a SessionState carries besides; inline for a
    // caller that reads it every block.
    ableton::link::ApiState captureAudioApiState() const { return toApiState(mController.clientStateRtSafe()); }

    // Runs the task on Link's network thread; false when that thread is gone.
    bool callOnLinkThread(std::function<void()> task) { return mHooks->post(std::move(task)); }
    std::vector<PeerRecord> sessionPeers() const;
    void forgetPeers() { mHooks->peers.clear(); }
    // What the Link Audio layer shares with the discovery tap.
    Hooks& hooks() { return *mHooks; }

private:
    std::shared_ptr<Hooks> mHooks;
    std::mutex mCallbackMutex;
    PeerCountCallback mPeerCountCb = [](std::size_t) {};
    TempoCallback mTempoCb = [](ableton::link::Tempo) {};
    StartStopCallback mStartStopCb = [](bool) {};
    Clock mClock;
    Controller mController;
};

}  // namespace corvantine::linkhost
