/*
 * Each pass of `run` copies the socket list under `NetState::mutex`, polls without the lock, then
 * takes it again to match sockets to Link's gateways, hand peers and datagrams to `Core`, run its
 * timers and pump the sinks. Chunks and channel changes gathered there go out to callbacks once
 * the lock is released. `Core` sends through the lambda given to it in `NetState`, which looks the
 * socket up in the same guarded map, so byes must be sent before a socket is closed and erased.
 * `enable` and the destructor close sockets from the caller's thread under that lock.
 */
#include "clock/linkaudio/LinkAudioNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvantine::linkaudio {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(10);
// With Link Audio off and no sink to pump there is nothing to do but the
// gateway rescan; switching it on or adding a sink wakes the wait at once.
constexpr auto kOffWait = std::chrono::milliseconds(100);
// Sinks are polled this often while someone listens: commits come from the
// audio thread, which must not be made to wake anyone.
constexpr auto kStreamingWait = std::chrono::milliseconds(1);
constexpr auto kGatewayRescan = std::chrono::milliseconds(100);

// Returns a non-blocking socket bound to the gateway's address, with its port in `port`, or -1
// with nothing left open.
int openAudioSocket(uint32_t gateway, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(gateway);
    // Port 0 lets the kernel pick a free port; `getsockname` then reads the choice back into `a`.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

NetState::NetState()
    : core([this](uint32_t gateway, const Endpoint& to, const wire::Bytes& bytes) {
          // Called with `mutex` held. A failure to one peer leaves the others.
          auto it = sockets.find(gateway);
          // A gateway without a socket or an oversize datagram is dropped silently, as is a failed
          // send; `Core` gets no error back.
          if (it == sockets.end() || bytes.size() > wire::kMaxDatagram) return;
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(to.address);
          a.sin_port = htons(to.port);
          (void)::sendto(it->second, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&a), sizeof a);
      }),
      wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Closes just the wake descriptor. The gateway sockets were closed by `Network`, which this state
// may outlive through sinks and sources that share it.
NetState::~NetState() {
    if (wakeFd >= 0) ::close(wakeFd);
}

// Adds one to the eventfd counter, so several wakes before the thread reads it end one wait.
// Without a descriptor the thread still runs, at the pace of its poll timeouts.
void NetState::wake() const {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
}

Network::Network(linkhost::HostLink& link) : mLink(link), mState(std::make_shared<NetState>()) {
    mThread = std::thread([this] { run(); });
    pthread_setname_np(mThread.native_handle(), "link-audio");
}

// Sends the byes and sets `closed` within one lock, so a pass already beyond the `mQuit` test
// breaks off at `closed` instead of reopening sockets. Joins the network thread, so it must not
// run on it, for example from a callback.
Network::~Network() {
    {
        std::lock_guard<std::mutex> lk(mState->mutex);
        mState->wanted.store(false);
        closeAll();
        mState->closed.store(true);
    }
    mQuit.store(true);
    mState->wake();
    mThread.join();
}

void Network::enable(bool on) {
    std::lock_guard<std::mutex> lk(mState->mutex);
    mState->wanted.store(on, std::memory_order_release);
    // Off at once, so the byes leave before Link itself goes quiet; on with
    // the thread's next pass, once Link runs.
    if (!on) closeAll();
    mState->wake();
}

void Network::setChannelsChangedCallback(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mCallbackMutex);
    mChannelsChanged = std::move(fn);
}

void Network::setChannelsWatchCallback(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mCallbackMutex);
    mChannelsWatch = std::move(fn);
}

uint64_t Network::droppedDatagrams() const {
    std::lock_guard<std::mutex> lk(mState->mutex);
    return mState->core.droppedDatagrams();
}

// Caller holds the lock. `shutDown` comes first because its byes need the sockets still in the
// map. With no socket open it does nothing, so repeated calls are harmless.
void Network::closeAll() {
    if (mState->sockets.empty()) return;
    mState->core.shutDown();
    mState->core.setGateways({});
    mLink.hooks().audio.clear();
    for (auto& [g, fd] : mState->sockets) ::close(fd);
    mState->sockets.clear();
}

void Network::syncGateways(bool on) {
    if (!on) {
        closeAll();
        return;
    }
    std::vector<uint32_t> wanted;
    for (const auto& a : mLink.hooks().gateways.list())
        if (a.is_v4()) wanted.push_back(a.to_v4().to_uint());
    std::vector<uint32_t> open;
    for (uint32_t g : wanted) {
        if (!mState->sockets.count(g)) {
            uint16_t port = 0;
            const int fd = openAudioSocket(g, port);
            // A gateway that fails to open stays out of `sockets` and is tried again at the next
            // rescan.
            if (fd < 0) continue;
            mState->sockets[g] = fd;
            mLink.hooks().audio.set(::asio::ip::address_v4(g), port);
        }
        open.push_back(g);
    }
    // Byes go out on a closing gateway before its socket goes.
    mState->core.setGateways(open);
    // With sockets on A and B and Link now listing B and C, C has been opened above and `Core`
    // told of B and C while A could still send; this loop then drops A.
    for (auto it = mState->sockets.begin(); it != mState->sockets.end();) {
        if (std::find(open.begin(), open.end(), it->first) != open.end()) {
            ++it;
            continue;
        }
        mLink.hooks().audio.remove(::asio::ip::address_v4(it->first));
        ::close(it->second);
        it = mState->sockets.erase(it);
    }
}

void Network::readSocket(uint32_t gateway, int fd) {
    // One byte more than the largest datagram, so an oversize one is seen whole.
    uint8_t buf[wire::kMaxDatagram + 1];
    // The cap keeps one busy socket from holding the lock without end. What is left stays in the
    // kernel's buffer, and the next poll returns at once for it.
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                     &len);
        if (n < 0) return;
        // `MSG_TRUNC` makes `n` the datagram's real length, which may exceed the buffer. Clamped,
        // an oversize one still arrives as `kMaxDatagram` + 1 bytes and so can be told from a
        // valid size.
        const std::size_t size = std::min<std::size_t>(std::size_t(n), sizeof buf);
        mState->core.receive(gateway, Endpoint{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}, buf, size,
                             std::chrono::steady_clock::now());
    }
}

void Network::run() {
    auto lastRescan = std::chrono::steady_clock::time_point{};
    auto lastWatch = std::chrono::steady_clock::time_point{};
    bool wasOn = false;
    std::vector<pollfd> fds;
    std::vector<uint32_t> fdGateways;
    bool streaming = false;
    bool off = false;
    while (!mQuit.load()) {
        fds.clear();
        fdGateways.clear();
        {
            std::lock_guard<std::mutex> lk(mState->mutex);
            for (auto& [g, fd] : mState->sockets) {
                fds.push_back({fd, POLLIN, 0});
                fdGateways.push_back(g);
            }
        }
        // The wake descriptor, if there is one, sits at this index, right after the sockets;
        // `fdGateways` matches the entries before it.
        const std::size_t numSockets = fds.size();
        if (mState->wakeFd >= 0) fds.push_back({mState->wakeFd, POLLIN, 0});
        const auto wait = streaming ? kStreamingWait : off ? kOffWait : kIdleWait;
        ::poll(fds.data(), fds.size(), int(wait.count()));
        if (fds.size() > numSockets && (fds[numSockets].revents & POLLIN)) {
            uint64_t count;
            (void)!::read(mState->wakeFd, &count, sizeof count);
        }

        std::vector<Delivery> deliveries;
        bool dirty = false, watch = false;
        {
            std::lock_guard<std::mutex> lk(mState->mutex);
            if (mState->closed.load()) break;
            const auto now = std::chrono::steady_clock::now();
            const bool on = mState->wanted.load() && mLink.isEnabled();
            auto& core = mState->core;
            // A switch acts at once; otherwise gateways are compared every 100 ms, which also
            // reopens sockets after an off and on that fell between two passes.
            if (on != wasOn || now - lastRescan >= kGatewayRescan) {
                syncGateways(on);
                lastRescan = now;
                wasOn = on;
            }
            core.setIdentity(mLink.hooks().peers.ownNodeId(), mLink.hooks().peers.ownSessionId());
            if (on) {
                std::vector<DiscoveredPeer> peers;
                for (const auto& p : mLink.sessionPeers()) {
                    if (!p.gateway.is_v4()) continue;
                    DiscoveredPeer d;
                    std::copy(p.id.begin(), p.id.end(), d.node.begin());
                    d.gateway = p.gateway.to_v4().to_uint();
                    if (p.audio && p.audio->address().is_v4())
                        d.audio = Endpoint{p.audio->address().to_v4().to_uint(), p.audio->port()};
                    peers.push_back(d);
                }
                core.setSessionPeers(peers);
                // `fds` dates from before the poll, and sockets may have been closed or replaced
                // since. Hence the gateway is looked up again and its current descriptor read,
                // which cannot block.
                for (std::size_t i = 0; i < numSockets; ++i)
                    if ((fds[i].revents & POLLIN) && mState->sockets.count(fdGateways[i]))
                        readSocket(fdGateways[i], mState->sockets[fdGateways[i]]);
                core.tick(now);
            }
            core.pumpSinks();
            streaming = core.anySubscribedSink();
            // Tests `wanted` rather than `on`: while Link itself is still off, the wait stays at
            // 10 ms so that its start is noticed soon.
            off = !mState->wanted.load() && !core.hasSinks();
            deliveries = core.takeDeliveries();
            dirty = core.takeChannelsDirty();
            if (on && now - lastWatch >= LinkAudio::kWatchPeriod) {
                watch = true;
                lastWatch = now;
            }
        }
        // Runs without the state lock, so a slow source does not hold up `enable` or the sinks'
        // owners; the delivery's shared pointer keeps the source alive meanwhile.
        for (const Delivery& d : deliveries) deliverChunk(*d.source, d.info, d.samples);
        if (dirty) {
            std::vector<Channel> now;
            {
                std::lock_guard<std::mutex> lk(mState->mutex);
                now = mState->core.channels();
            }
            auto same = [](const Channel& a, const Channel& b) {
                return a.id == b.id && a.name == b.name && a.peerId == b.peerId && a.peerName == b.peerName;
            };
            // The dirty flag says that the list may have changed, so it is compared with the last
            // one reported; a different length counts as a change too.
            if (!std::equal(now.begin(), now.end(), mLastChannels.begin(), mLastChannels.end(), same)) {
                mLastChannels = std::move(now);
                // Held during the call, so a setter returns after any running callback has ended.
                // A callback must therefore not call either setter.
                std::lock_guard<std::mutex> lk(mCallbackMutex);
                if (mChannelsChanged) mChannelsChanged();
            }
        }
        if (watch) {
            std::lock_guard<std::mutex> lk(mCallbackMutex);
            if (mChannelsWatch) mChannelsWatch();
        }
    }
}

}  // namespace corvantine::linkaudio
