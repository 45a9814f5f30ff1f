// Stream side of the OSC network module: TCP and Unix stream listeners, the
// accept loop with its connection limit, one reader thread per connection
// that cuts the byte stream into length-prefixed packets, and one writer
// thread per connection that drains its bounded reply queue under a
// per-frame deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cv_osc.h"
#include "cv_osc_internal.h"
#include "cv_osc_stream_frames.h"
#include "cv_osc_stream_ids.h"
#include "cv_osc_unix.h"

using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
using corvantine_osc::is_loopback_address;
using corvantine_osc::valid_utf8;

namespace corvantine_osc_net::stream {

namespace {

constexpr auto kIdleEvictAfter = std::chrono::seconds(CV_OSC_STREAM_IDLE_SECONDS);
constexpr size_t kChunk = 8192;
constexpr int kTcpBacklog = 128;
constexpr auto kAcceptPause = std::chrono::milliseconds(20);
constexpr auto kWriteDeadline = std::chrono::seconds(2);
// While the receiver has no room for a packet the reader waits in steps
// this long: the engine takes about 12,000 commands a second and a
// caller's share holds a sixth of a second of them, so its commands never
// run out between two tries, and a waiting connection wakes a few dozen
// times a second at most.
constexpr auto kRoomPause = std::chrono::milliseconds(20);
constexpr int kEintrRetries = 3;
// What a connection's replies may hold of the server's memory beyond its
// socket's own buffer. A sender never waits on a connection: a client that
// lets more than this pile up unread is dropped, since a stream cannot skip
// a frame and stay readable.
constexpr size_t kSendBudgetBytes = size_t(4) << 20;
// A client turned away at the cap is told why; its socket is kept a moment,
// its input read and dropped, so that the close sends the reason on rather
// than a reset that could overtake it.
constexpr auto kRefusedLinger = std::chrono::seconds(1);
constexpr size_t kRefusedHeld = 16;

enum class Listener { Tcp, Unix };

// Writer half of one connection, over a duplicate of its socket.
class ConnWriter {
public:
    explicit ConnWriter(int fd) : mFd(fd) {}
    ~ConnWriter() { ::close(mFd); }
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;

    // One non-blocking send; the byte count or -errno.
    ssize_t write_some(const uint8_t* p, size_t n) {
        const ssize_t w = ::send(mFd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        return w < 0 ? -errno : w;
    }
    void set_write_timeout(std::chrono::nanoseconds d) {
        if (d.count() == 0) return;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(std::min<long long>(secs.count(), 2147483647LL));
        tv.tv_usec = static_cast<suseconds_t>((d - secs).count() / 1000);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        (void)::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // Waits until the socket takes bytes; false when `ms` passed first.
    bool wait_writable(int ms) {
        pollfd p{mFd, POLLOUT, 0};
        const int r = ::poll(&p, 1, ms);
        return r != 0;  // errors and hang-ups surface in the next send
    }
    void shutdown_both() { (void)::shutdown(mFd, SHUT_RDWR); }

private:
    int mFd;
};

using Clock = std::chrono::steady_clock;

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// When the connection last completed an inbound frame (admission counts as
// one); written by its reader, read by the accept loop at the cap.
using Activity = std::atomic<int64_t>;

struct ConnEntry {
    ConnEntry(std::unique_ptr<ConnWriter> w, std::shared_ptr<Activity> a, std::string p)
        : writer(std::move(w)), lastFrame(std::move(a)), peer(std::move(p)) {}
    std::unique_ptr<ConnWriter> writer;
    // Frames waiting for the connection's writer thread, in order. `queued`
    // counts them and the one being written; `closing` ends the writer.
    std::mutex queueLock;
    std::condition_variable queueReady;
    std::condition_variable queueDrained;  // a frame was written, or the writer ended
    std::deque<std::vector<uint8_t>> queue;
    size_t queued = 0;
    bool writing = false;
    bool closing = false;
    std::thread writerThread;
    std::shared_ptr<Activity> lastFrame;
    bool fromThisMachine = false;  // a Unix socket or a loopback peer; set before the entry is listed
    const std::string peer;
};

struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Refused {
    int fd;
    std::chrono::steady_clock::time_point until;
};

struct Shared {
    // The accept loop's own: connections turned away at the cap.
    std::vector<Refused> refused;
    corvantine_osc::LineBrake refusedLog;
    std::mutex tableLock;
    std::map<uint32_t, std::shared_ptr<ConnEntry>> conns;
    std::atomic<uint32_t> next_id{1};
    std::mutex readersLock;
    std::vector<Reader> readers;
    std::atomic<bool> stop{false};
    // Replies that went with connections dropped at the write deadline, not
    // yet taken by the caller (those over a budget are told by the send).
    std::atomic<uint32_t> lostAtDeadline{0};
    // How long one packet may wait for the receiver's room, in milliseconds.
    std::atomic<uint32_t> roomWaitMs{CV_OSC_STREAM_ROOM_WAIT_SECONDS * 1000u};
};

struct Callbacks {
    cv_osc_stream_packet_fn onPacket;
    cv_osc_stream_closed_fn onClosed;
    void* ctx;
    cv_osc_admit_fn admit = nullptr;
};

void appendOscString(std::string& out, const std::string& s) {
    out += s;
    out.append(4 - s.size() % 4, '\0');
}

// "/fail" "" "bad frame length: ..." N: what a client whose frame the
// reader cannot take hears before its connection ends.
std::vector<uint8_t> badFrameFail(uint32_t len) {
    std::string osc;
    appendOscString(osc, "/fail");
    appendOscString(osc, ",ssi");
    appendOscString(osc, "");
    appendOscString(osc, "bad frame length: a frame holds 1 to " + std::to_string(CV_OSC_STREAM_MAX_FRAME) +
                             " bytes; the connection closes");
    for (int shift = 24; shift >= 0; shift -= 8) osc.push_back(char(uint8_t(len >> shift)));
    return std::vector<uint8_t>(osc.begin(), osc.end());
}

// Room for a refusal's packet: a short "/fail".
constexpr uint32_t kRefusalCap = 512;

// The peer of a TCP connection as "a.b.c.d:port" or "[v6]:port"; the
// address alone in `ip`.
std::string tcpPeerText(const sockaddr_storage& from, std::string& ip) {
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (from.ss_family == AF_INET) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
        ::inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
        port = ntohs(s->sin_port);
        ip = text;
        return ip + ":" + std::to_string(port);
    }
    if (from.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
        ::inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
        port = ntohs(s->sin6_port);
        ip = text;
        return "[" + ip + "]:" + std::to_string(port);
    }
    ip.clear();
    return "unknown peer";
}

std::string unixPeerText(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "unix socket peer";
    return "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
}

// A connection the admission check refuses gets its refusal, if any, and
// is closed; it never holds an id or a place under the cap.
bool refused(int conn, const Callbacks& cb, const std::string& ip) {
    if (cb.admit == nullptr) return false;
    uint8_t reply[kRefusalCap];
    uint32_t replyLen = 0;
    if (cb.admit(cb.ctx, reinterpret_cast<const uint8_t*>(ip.data()), static_cast<uint32_t>(ip.size()),
                 reply, sizeof reply, &replyLen) != 0)
        return false;
    if (replyLen > 0 && replyLen <= sizeof reply) {
        std::vector<uint8_t> frame;
        encodeFrame(reply, replyLen, frame);
        // One non-blocking write: a fresh socket's buffer takes a short frame whole.
        (void)::send(conn, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    (void)::shutdown(conn, SHUT_RDWR);
    ::close(conn);
    return true;
}

// Takes the entry out of the table when it is still `entry` (any entry when
// null) and shuts it down outside the table lock, so that a removal never
// waits for a writer that is stuck on a slow peer. A send in progress holds
// its own reference and fails at once on the shut-down socket.
void removeConn(Shared& shared, uint32_t id, const ConnEntry* entry) {
    std::shared_ptr<ConnEntry> removed;
    {
        std::lock_guard<std::mutex> lock(shared.tableLock);
        auto it = shared.conns.find(id);
        if (it != shared.conns.end() && (entry == nullptr || it->second.get() == entry)) {
            removed = std::move(it->second);
            shared.conns.erase(it);
        }
    }
    if (removed) removed->writer->shutdown_both();
}

// The whole frame shares one deadline, so a client that reads slowly
// cannot stretch a reply to many timeouts. Empty on success, else the
// error text.
std::string writeFrame(ConnWriter& w, const std::vector<uint8_t>& frame, int& failedWith) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + kWriteDeadline;
    size_t off = 0;
    int retries = 0;
    while (off < frame.size()) {
        const ssize_t n = w.write_some(frame.data() + off, frame.size() - off);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n == 0) return "write zero";
        const int e = int(-n);
        if (e == EINTR) {
            if (retries < kEintrRetries) {
                ++retries;
                continue;
            }
            return os_error_text(e);
        }
        if (e != EAGAIN && e != EWOULDBLOCK) {
            failedWith = e;
            return os_error_text(e);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - clock::now());
        if (left.count() <= 0 || !w.wait_writable(int(left.count()) + 1)) {
            if (clock::now() >= deadline) return os_error_text(EAGAIN);
        }
    }
    return {};
}

// Hands the connection's frames to its socket, oldest first, until the
// connection closes or a frame misses its deadline; that drops the
// connection, as a sender waiting on it would have.
void runWriter(std::shared_ptr<Shared> shared, std::shared_ptr<ConnEntry> entry, uint32_t id) {
    pthread_setname_np(pthread_self(), "cv-osc-write");
    for (;;) {
        std::vector<uint8_t> frame;
        {
            std::unique_lock<std::mutex> lock(entry->queueLock);
            entry->queueReady.wait(lock, [&] { return entry->closing || !entry->queue.empty(); });
            if (entry->closing) return;
            frame = std::move(entry->queue.front());
            entry->queue.pop_front();
            entry->writing = true;
        }
        int failedWith = 0;
        const std::string failure = writeFrame(*entry->writer, frame, failedWith);
        size_t unread = 0;
        {
            std::lock_guard<std::mutex> lock(entry->queueLock);
            entry->writing = false;
            entry->queued -= frame.size();
            entry->queueDrained.notify_all();
            if (entry->closing) return;
            if (!failure.empty()) {
                entry->closing = true;
                unread = entry->queue.size() + 1;
                // Told before the removal, so the closed callback finds them.
                shared->lostAtDeadline.fetch_add(uint32_t(unread), std::memory_order_acq_rel);
            }
        }
        if (!failure.empty()) {
            // A client that closed its end is gone of its own accord: the
            // line must not read as if the server had cut it off.
            if (failedWith == EPIPE || failedWith == ECONNRESET)
                log_line("[osc] stream conn " + std::to_string(id) + " left with " +
                         (unread == 1 ? std::string("1 reply") : std::to_string(unread) + " replies") +
                         " unread (reply write failed: " + failure + ")");
            else
                log_line("[osc] stream conn " + std::to_string(id) + " dropped — reply write failed: " +
                         failure);
            removeConn(*shared, id, entry.get());
            return;
        }
    }
}

// Ends the writer thread; a write in progress ends once the socket is shut down.
void stopWriter(ConnEntry& entry) {
    {
        std::lock_guard<std::mutex> lock(entry.queueLock);
        entry.closing = true;
        entry.queue.clear();
    }
    entry.queueReady.notify_all();
    entry.queueDrained.notify_all();
    if (entry.writerThread.joinable()) entry.writerThread.join();
}

// The last frame of a connection the server ends: it goes behind the
// replies already queued, and the close waits for it as long as one reply's
// write may take, no longer.
void tellBeforeClose(ConnEntry& entry, const std::vector<uint8_t>& osc) {
    std::vector<uint8_t> frame;
    encodeFrame(osc.data(), uint32_t(osc.size()), frame);
    std::unique_lock<std::mutex> lock(entry.queueLock);
    if (entry.closing) return;
    entry.queued += frame.size();
    entry.queue.push_back(std::move(frame));
    entry.queueReady.notify_one();
    entry.queueDrained.wait_for(lock, kWriteDeadline,
                                [&] { return entry.closing || (entry.queue.empty() && !entry.writing); });
}

// Ends the connection's sending side and reads what the client still
// sends, for a moment at most: closing with its bytes unread would reset
// the connection, and the reset could overtake the last frame.
void drainBeforeClose(int fd, const Shared& shared) {
    (void)::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kRefusedLinger;
    uint8_t sink[8192];
    while (Clock::now() < until && !shared.stop.load(std::memory_order_acquire)) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

enum class Offered { Taken, Stopping, TimedOut };

// Offers one packet until the receiver takes it. Nothing more is read
// meanwhile, so the client's socket fills and its sends wait: a stream
// loses nothing to a receiver that is behind.
Offered offerPacket(const Shared& shared, const Callbacks& cb, uint32_t id, Activity& lastFrame,
                    const uint8_t* p, uint32_t len) {
    const auto began = Clock::now();
    const auto bound = std::chrono::milliseconds(shared.roomWaitMs.load(std::memory_order_relaxed));
    for (;;) {
        // A connection that waits is busy, not idle.
        lastFrame.store(nowTicks(), std::memory_order_relaxed);
        if (cb.onPacket(cb.ctx, id, p, len) != 0) return Offered::Taken;
        if (shared.stop.load(std::memory_order_acquire)) return Offered::Stopping;
        if (Clock::now() - began >= bound) return Offered::TimedOut;
        std::this_thread::sleep_for(kRoomPause);
    }
}

void runReader(int fd, std::shared_ptr<Shared> shared, Callbacks cb, uint32_t id,
               std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<ConnEntry> entry) {
    const std::shared_ptr<Activity> lastFrame = entry->lastFrame;
    pthread_setname_np(pthread_self(), "cv-osc-stream");
    timeval tv{0, 100000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    FrameCutter frames;
    std::vector<uint8_t> chunk(kChunk);
    std::optional<std::string> reason;
    bool left = false;
    Offered last = Offered::Taken;
    for (;;) {
        if (shared->stop.load(std::memory_order_acquire)) break;
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0) {
            const int e = errno;
            if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) continue;
            // A reset is the client closing with replies it never read.
            if (e == ECONNRESET) left = true;
            reason = "read failed: " + os_error_text(e);
            break;
        }
        if (n == 0) break;
        if (!frames.push(chunk.data(), size_t(n), [&](const uint8_t* p, uint32_t len) {
                // The frames after one that was not taken go with the connection.
                if (last == Offered::Taken) last = offerPacket(*shared, cb, id, *lastFrame, p, len);
            })) {
            reason = "protocol violation (bad frame length)";
            tellBeforeClose(*entry, badFrameFail(frames.badLength()));
            drainBeforeClose(fd, *shared);
            break;
        }
        if (last == Offered::Stopping) break;
        if (last == Offered::TimedOut) {
            const uint32_t ms = shared->roomWaitMs.load(std::memory_order_relaxed);
            reason = "the server had no room for its next command for " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
            break;
        }
    }
    // Replies still queued when the client's end closed are never read: the
    // client left with them. Whichever of reader and writer closes the
    // connection first tells it, once.
    size_t unread = 0;
    if (!reason || left) {
        std::lock_guard<std::mutex> lock(entry->queueLock);
        if (entry->closing) {
            left = false;
            reason.reset();
        } else {
            unread = entry->queue.size() + (entry->writing ? 1 : 0);
            entry->closing = unread > 0 || left;
        }
    }
    removeConn(*shared, id, nullptr);
    stopWriter(*entry);
    entry.reset();
    if (!shared->stop.load(std::memory_order_acquire)) {
        const std::string conn = "[osc] stream conn " + std::to_string(id);
        const std::string replies = unread == 1 ? "1 reply" : unread ? std::to_string(unread) + " replies" : "replies";
        if (left || (!reason && unread))
            log_line(conn + " left with " + replies + " unread" + (reason ? " (" + *reason + ")" : ""));
        else if (reason)
            log_line(conn + " dropped — " + *reason);
        cb.onClosed(cb.ctx, id);
    }
    frames.release();
    ::close(fd);
    done->store(true, std::memory_order_release);
}

void reapFinishedReaders(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.readersLock);
    size_t i = 0;
    while (i < shared.readers.size()) {
        if (shared.readers[i].done->load(std::memory_order_acquire)) {
            Reader finished = std::move(shared.readers[i]);
            if (i + 1 != shared.readers.size()) shared.readers[i] = std::move(shared.readers.back());
            shared.readers.pop_back();
            if (finished.thread.joinable()) finished.thread.join();
        } else {
            ++i;
        }
    }
}

// At the cap: takes out the connection that has gone longest without a
// complete frame, when that is long enough to call it idle, so that idle
// clients cannot lock every other one out. Under the table lock.
std::shared_ptr<ConnEntry> takeIdlest(Shared& shared, uint32_t* id) {
    const int64_t limit = nowTicks() - std::chrono::duration_cast<Clock::duration>(kIdleEvictAfter).count();
    auto idlest = shared.conns.end();
    int64_t oldest = 0;
    for (auto it = shared.conns.begin(); it != shared.conns.end(); ++it) {
        const int64_t t = it->second->lastFrame->load(std::memory_order_relaxed);
        if (t <= limit && (idlest == shared.conns.end() || t < oldest)) {
            idlest = it;
            oldest = t;
        }
    }
    if (idlest == shared.conns.end()) return nullptr;
    *id = idlest->first;
    std::shared_ptr<ConnEntry> taken = std::move(idlest->second);
    shared.conns.erase(idlest);
    return taken;
}

void closeRefused(Refused& r) { ::close(r.fd); }

// Reads what the refused clients sent and closes those that have closed or
// had their moment.
void serviceRefused(Shared& shared) {
    const auto now = Clock::now();
    uint8_t sink[2048];
    for (size_t i = 0; i < shared.refused.size();) {
        Refused& r = shared.refused[i];
        ssize_t n;
        do {
            n = ::recv(r.fd, sink, sizeof sink, MSG_DONTWAIT);
        } while (n > 0);
        const bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (!open || now >= r.until) {
            closeRefused(r);
            shared.refused[i] = shared.refused.back();
            shared.refused.pop_back();
        } else {
            ++i;
        }
    }
}

// Over the cap with nobody idle: the client gets a "/fail" that says why,
// then the end of the stream.
void refuse(int conn, Shared& shared, uint32_t limit) {
    const std::string reason = "too many connections: all " + std::to_string(limit) +
                               " are in use and none has been idle " +
                               std::to_string(kIdleEvictAfter.count()) +
                               " s; try again when one closes";
    std::string osc;
    appendOscString(osc, "/fail");
    appendOscString(osc, ",ss");
    appendOscString(osc, "connection");
    appendOscString(osc, reason);
    std::vector<uint8_t> frame;
    encodeFrame(reinterpret_cast<const uint8_t*>(osc.data()), uint32_t(osc.size()), frame);
    // A fresh socket's buffer takes a frame this small at once.
    (void)::send(conn, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(conn, SHUT_WR);
    shared.refusedLog.log("[osc] stream connection refused — " + reason);
    if (shared.refused.size() >= kRefusedHeld) {
        closeRefused(shared.refused.front());
        shared.refused.erase(shared.refused.begin());
    }
    shared.refused.push_back(Refused{conn, Clock::now() + kRefusedLinger});
}

void admit(int conn, Listener kind, const std::shared_ptr<Shared>& shared, const Callbacks& cb,
           uint32_t limit, std::string peer, bool local) {
    const int flags = ::fcntl(conn, F_GETFL);
    if (flags >= 0) (void)::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
    if (kind == Listener::Tcp) {
        const int on = 1;
        (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    uint32_t id = 0;
    std::shared_ptr<ConnEntry> evicted;
    uint32_t evictedId = 0;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(shared->tableLock);
        if (shared->conns.size() >= limit) {
            evicted = takeIdlest(*shared, &evictedId);
            full = !evicted;
        }
        if (!full)
            id = take_conn_id(shared->next_id,
                              [&](uint32_t v) { return shared->conns.count(v) != 0; });
    }
    if (full) {
        refuse(conn, *shared, limit);
        return;
    }
    if (evicted) {
        // Its reader sees the end of the stream and reports the close.
        evicted->writer->shutdown_both();
        evicted.reset();
        log_line("[osc] stream conn " + std::to_string(evictedId) +
                 " dropped — idle longest at the connection cap");
    }
    const int wfd = ::fcntl(conn, F_DUPFD_CLOEXEC, 3);
    if (wfd < 0) {
        ::close(conn);
        return;
    }
    auto writer = std::make_unique<ConnWriter>(wfd);
    writer->set_write_timeout(kWriteDeadline);
    auto entry = std::make_shared<ConnEntry>(std::move(writer), std::make_shared<Activity>(nowTicks()),
                                             std::move(peer));
    entry->fromThisMachine = local;
    {
        std::lock_guard<std::mutex> lock(shared->tableLock);
        shared->conns[id] = entry;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        entry->writerThread = std::thread(runWriter, shared, entry, id);
        std::thread t(runReader, conn, shared, cb, id, done, entry);
        std::lock_guard<std::mutex> lock(shared->readersLock);
        shared->readers.push_back(Reader{std::move(t), done});
    } catch (const std::system_error&) {
        removeConn(*shared, id, entry.get());
        stopWriter(*entry);
        ::close(conn);
    }
}

void runAccept(int listenFd, Listener kind, std::shared_ptr<Shared> shared, Callbacks cb,
               uint32_t limit) {
    pthread_setname_np(pthread_self(), "cv-osc-accept");
    while (!shared->stop.load(std::memory_order_acquire)) {
        reapFinishedReaders(*shared);
        serviceRefused(*shared);
        int conn;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        do {
            fromLen = sizeof from;
            conn = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
        } while (conn < 0 && errno == EINTR);
        if (conn < 0) {
            std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        std::string ip;
        std::string peer = kind == Listener::Tcp ? tcpPeerText(from, ip) : unixPeerText(conn);
        if (kind == Listener::Tcp && refused(conn, cb, ip)) continue;
        // A Unix client is on this machine; a TCP one when its address,
        // as accepted, is a loopback one.
        const bool local = kind != Listener::Tcp || is_loopback_address(reinterpret_cast<const sockaddr*>(&from));
        admit(conn, kind, shared, cb, limit, std::move(peer), local);
    }
    for (Refused& r : shared->refused) closeRefused(r);
    shared->refused.clear();
    ::close(listenFd);
}

class StreamServerImpl {
public:
    virtual ~StreamServerImpl() = default;
    // 1 queued, 0 no such connection, -n: dropped over its budget, n replies lost.
    virtual int32_t send(uint32_t connId, const uint8_t* data, uint32_t len) = 0;
    virtual int32_t port() const = 0;
    // 1 for a connection from this machine, 0 from another, -1 for none.
    virtual int32_t peerIsLocal(uint32_t connId) const = 0;
    virtual std::string peer(uint32_t connId) const = 0;
    virtual uint32_t takeLost() = 0;
    virtual void setRoomWait(uint32_t ms) = 0;
};

class SocketServer final : public StreamServerImpl {
public:
    SocketServer(std::optional<std::string> path, corvantine_osc::SocketFileId fileId,
                 std::shared_ptr<Shared> shared, std::thread accept, int32_t port)
        : mSocketPath(std::move(path)), mFileId(fileId), mShared(std::move(shared)),
          mAcceptThread(std::move(accept)), mBoundPort(port) {}

    ~SocketServer() override {
        mShared->stop.store(true, std::memory_order_release);
        std::vector<std::shared_ptr<ConnEntry>> open;
        {
            std::lock_guard<std::mutex> lock(mShared->tableLock);
            for (auto& kv : mShared->conns) open.push_back(kv.second);
        }
        // Outside the table lock: a writer blocked on a slow client must not
        // hold up the stop, and the shutdown ends its wait at once.
        for (auto& e : open) e->writer->shutdown_both();
        open.clear();
        if (mAcceptThread.joinable()) mAcceptThread.join();
        {
            std::lock_guard<std::mutex> lock(mShared->readersLock);
            for (Reader& r : mShared->readers) {
                if (r.thread.joinable()) r.thread.join();
            }
            mShared->readers.clear();
        }
        if (mSocketPath) corvantine_osc::unlink_socket_file(*mSocketPath, mFileId);
    }

    int32_t send(uint32_t connId, const uint8_t* data, uint32_t len) override {
        std::shared_ptr<ConnEntry> entry;
        {
            std::lock_guard<std::mutex> lock(mShared->tableLock);
            auto it = mShared->conns.find(connId);
            if (it == mShared->conns.end()) return 0;
            entry = it->second;
        }
        std::vector<uint8_t> frame;
        encodeFrame(data, len, frame);
        size_t lost = 0;
        size_t unread = 0;
        {
            std::lock_guard<std::mutex> lock(entry->queueLock);
            if (entry->closing) return 0;
            // One frame is always taken, however large, so that no reply is
            // refused for its size alone.
            if (entry->queued == 0 || entry->queued + frame.size() <= kSendBudgetBytes) {
                entry->queued += frame.size();
                entry->queue.push_back(std::move(frame));
                entry->queueReady.notify_one();
                return 1;
            }
            unread = entry->queued;
            lost = entry->queue.size() + (entry->writing ? 1 : 0) + 1;
            entry->closing = true;
            entry->queue.clear();
        }
        entry->queueReady.notify_all();
        log_line("[osc] stream conn " + std::to_string(connId) + " dropped — " + std::to_string(unread) +
                 " bytes of replies wait unread, over its send budget of " +
                 std::to_string(kSendBudgetBytes) + "; " + std::to_string(lost) + " replies lost");
        removeConn(*mShared, connId, entry.get());
        return -int32_t(std::min<size_t>(lost, 0x7FFFFFFF));
    }

    int32_t port() const override { return mBoundPort; }

    int32_t peerIsLocal(uint32_t connId) const override {
        std::lock_guard<std::mutex> lock(mShared->tableLock);
        auto it = mShared->conns.find(connId);
        if (it == mShared->conns.end()) return -1;
        return it->second->fromThisMachine ? 1 : 0;
    }

    std::string peer(uint32_t connId) const override {
        std::lock_guard<std::mutex> lock(mShared->tableLock);
        auto it = mShared->conns.find(connId);
        return it == mShared->conns.end() ? std::string() : it->second->peer;
    }

    uint32_t takeLost() override { return mShared->lostAtDeadline.exchange(0, std::memory_order_acq_rel); }

    void setRoomWait(uint32_t ms) override {
        mShared->roomWaitMs.store(ms != 0 ? ms : CV_OSC_STREAM_ROOM_WAIT_SECONDS * 1000u, std::memory_order_relaxed);
    }

private:
    std::optional<std::string> mSocketPath;
    corvantine_osc::SocketFileId mFileId;
    std::shared_ptr<Shared> mShared;
    std::thread mAcceptThread;
    int32_t mBoundPort;
};

StreamServerImpl* startSocketServer(int listenFd, Listener kind, const Callbacks& cb,
                                    uint32_t maxConnections, std::optional<std::string> path,
                                    corvantine_osc::SocketFileId fileId, int32_t port) {
    auto shared = std::make_shared<Shared>();
    const uint32_t limit = maxConnections == 0 ? 1 : maxConnections;
    std::thread accept;
    try {
        accept = std::thread(runAccept, listenFd, kind, shared, cb, limit);
    } catch (const std::system_error&) {
        ::close(listenFd);
        return nullptr;
    }
    return new SocketServer(std::move(path), fileId, std::move(shared), std::move(accept), port);
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

uint32_t take_conn_id(std::atomic<uint32_t>& next, const std::function<bool(uint32_t)>& inUse) {
    for (;;) {
        const uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
        if (id != 0 && !inUse(id)) return id;
    }
}

}  // namespace corvantine_osc_net::stream

using namespace corvantine_osc_net::stream;

struct CvOscStream {
    std::unique_ptr<StreamServerImpl> impl;
};

extern "C" {

CvOscStream* cv_osc_tcp_start(void* ctx, cv_osc_stream_packet_fn onPacket,
                              cv_osc_stream_closed_fn onClosed, int32_t port,
                              const uint8_t* bindHost, uint32_t bindHostLen,
                              uint32_t maxConnections) {
    return cv_osc_tcp_start_admitting(ctx, onPacket, onClosed, nullptr, port, bindHost, bindHostLen,
                                      maxConnections);
}

CvOscStream* cv_osc_tcp_start_admitting(void* ctx, cv_osc_stream_packet_fn onPacket,
                                        cv_osc_stream_closed_fn onClosed, cv_osc_admit_fn admit,
                                        int32_t port, const uint8_t* bindHost,
                                        uint32_t bindHostLen, uint32_t maxConnections) {
    if (port < 0 || port > 65535 || onPacket == nullptr || onClosed == nullptr) return nullptr;
    std::string host = "0.0.0.0";
    if (bindHost != nullptr && bindHostLen > 0 && valid_utf8(bindHost, bindHostLen))
        host.assign(reinterpret_cast<const char*>(bindHost), bindHostLen);
    const std::string portText = std::to_string(port);
    auto fail = [&](const std::string& why) {
        log_line("[osc] TCP bind " + host + ":" + portText + " failed: " + why);
        return nullptr;
    };
    if (host.find('\0') != std::string::npos)
        return fail(std::string("failed to lookup address information: ") +
                    ::gai_strerror(EAI_NONAME));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
    if (rc != 0)
        return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    int fd = -1;
    std::string why = "could not resolve to any addresses";
    for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            why = os_error_text(errno);
            continue;
        }
        const int on = 1;
        if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s, kTcpBacklog) != 0) {
            why = os_error_text(errno);
            ::close(s);
            continue;
        }
        fd = s;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return fail(why);
    int32_t bound = port;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (ss.ss_family == AF_INET)
            bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        else if (ss.ss_family == AF_INET6)
            bound = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    if (!setNonBlocking(fd)) {
        ::close(fd);
        return nullptr;
    }
    StreamServerImpl* impl = startSocketServer(fd, Listener::Tcp, Callbacks{onPacket, onClosed, ctx, admit},
                                               maxConnections, std::nullopt, {}, bound);
    if (impl == nullptr) return nullptr;
    auto* h = new CvOscStream;
    h->impl.reset(impl);
    return h;
}

CvOscStream* cv_osc_uds_stream_start(void* ctx, cv_osc_stream_packet_fn onPacket,
                                     cv_osc_stream_closed_fn onClosed, const uint8_t* path,
                                     uint32_t pathLen, uint32_t maxConnections) {
    if (path == nullptr || pathLen == 0 || !valid_utf8(path, pathLen) || onPacket == nullptr ||
        onClosed == nullptr)
        return nullptr;
    const std::string p(reinterpret_cast<const char*>(path), pathLen);
    std::string why;
    corvantine_osc::SocketFileId fileId;
    const int fd = corvantine_osc::bind_unix_socket(p, SOCK_STREAM, why, fileId);
    if (fd < 0) {
        log_line("[osc] UDS stream bind " + p + " failed: " + why);
        return nullptr;
    }
    if (::listen(fd, -1) != 0) {
        log_line("[osc] UDS stream bind " + p + " failed: " + os_error_text(errno));
        ::close(fd);
        corvantine_osc::unlink_socket_file(p, fileId);
        return nullptr;
    }
    if (corvantine_osc::chmod_owner_only(p) != 0 || !setNonBlocking(fd)) {
        corvantine_osc::unlink_socket_file(p, fileId);
        ::close(fd);
        return nullptr;
    }
    StreamServerImpl* impl =
        startSocketServer(fd, Listener::Unix, Callbacks{onPacket, onClosed, ctx}, maxConnections,
                          p, fileId, 0);
    if (impl == nullptr) return nullptr;
    auto* h = new CvOscStream;
    h->impl.reset(impl);
    return h;
}

int32_t cv_osc_stream_send(CvOscStream* server, uint32_t connId, const uint8_t* data,
                           uint32_t len) {
    if (server == nullptr || data == nullptr) return 0;
    // The frame buffer holds len + 4 bytes; replies are a few kilobytes.
    if (len > 0x7FFFFFFBu) return 0;
    return server->impl->send(connId, data, len);
}

int32_t cv_osc_stream_peer_is_local(CvOscStream* server, uint32_t connId) {
    if (server == nullptr) return -1;
    return server->impl->peerIsLocal(connId);
}

int32_t cv_osc_stream_port(CvOscStream* server) {
    if (server == nullptr) return 0;
    return server->impl->port();
}

uint32_t cv_osc_stream_peer(CvOscStream* server, uint32_t connId, uint8_t* out, uint32_t cap) {
    if (server == nullptr || out == nullptr) return 0;
    const std::string peer = server->impl->peer(connId);
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(peer.size(), cap));
    std::memcpy(out, peer.data(), n);
    return n;
}

uint32_t cv_osc_stream_take_lost(CvOscStream* server) {
    if (server == nullptr) return 0;
    return server->impl->takeLost();
}

void cv_osc_stream_set_room_wait(CvOscStream* server, uint32_t ms) {
    if (server != nullptr) server->impl->setRoomWait(ms);
}

void cv_osc_stream_stop(CvOscStream* server) {
    if (server == nullptr) return;
    // Deleting the server joins its readers, whose closed callbacks may still
    // call in through this handle (the lost count, a peer's text): the handle
    // keeps pointing at the server until they have ended, which a reset, that
    // empties the pointer before it deletes, would not.
    delete server->impl.get();
    (void)server->impl.release();
    delete server;
}

}  // extern "C"
