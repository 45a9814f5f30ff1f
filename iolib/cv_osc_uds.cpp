// Unix-datagram side of the OSC network module: the sockets a client may
// send to, read on one thread, the sockets that answer the clients, each
// client's queue of replies the system has no room for yet, and the
// named-pipe entry, which this platform does not serve.
//
// DESIGN
// - A datagram stays charged to the socket that sent it until its receiver
//   reads it, and the system lets a receiver hold only a few datagrams from
//   a socket it is not connected to (net.unix.max_dgram_qlen, often 10): a
//   burst larger than that would be lost at once. So what the system will
//   not take for a client now waits in the client's own queue, up to its own
//   budget (CV_OSC_UDS_QUEUE_BYTES), and leaves, in order, as the client
//   reads. A client that reads nothing fills its own queue and loses its own
//   later replies, never another client's; once it reads again it is told
//   how many it lost.
// - Every socket that answers is bound at the server's path (bound before
//   anything was left there, its file then removed or moved aside), so
//   replies come from that path. A client that did not connect its socket
//   gets a "sender" of its own while one of kSenders is free, connected to
//   it so that the system wakes the service as soon as the client reads. A
//   client that connected its socket to the server's path takes datagrams
//   from the one socket it connected to, its "door": the path is held by one
//   of kDoors doors, and once a connected client is found at the door that
//   holds it, another door without clients takes the path (by rename, from
//   a private folder beside it), so the next client to connect gets a door
//   of its own.
// - Where one socket still answers several clients (clients that connected
//   in the same moment, more clients than sockets), the system's count of
//   what the socket has unread is theirs together. Each of them is then
//   held to an equal share of the socket's budget, and its share is given
//   back once the system says (UdsReadProbe) that the client has read all
//   it was sent, so a client that reads nothing never takes the others'.
//   Where the system says nothing of it (a kernel without unix_diag, a
//   user-mode emulator that passes no such socket through), the socket's
//   own count alone gives the shares back, once it is zero: a client beside
//   one that never reads then fills its own queue and loses what goes past
//   it, told once it is served again, and the log says so once.
// - One lock guards the tables; the gateway sends under it without waiting
//   on any socket, and the receiving thread, which also drains the queues
//   as their sockets take more, holds it for a bounded batch at a time.
#include <fcntl.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cv_osc.h"
#include "cv_osc_internal.h"
#include "cv_osc_uds_reads.h"
#include "cv_osc_unix.h"

using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
using corvantine_osc::valid_utf8;

namespace cv_osc_uds_file {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSenders = 64;
constexpr int kDoors = 64;
// What each socket asks the system to let it hold unread; it may grant less.
constexpr int kSocketBudgetBytes = 4 << 20;
constexpr size_t kQueueBytes = CV_OSC_UDS_QUEUE_BYTES;
// All clients' queues together; past it a client holding more than an even
// share loses its next reply.
constexpr size_t kAllQueuesBytes = size_t(64) << 20;
// Clients remembered; past it the one heard from longest ago with nothing
// waiting is forgotten.
constexpr size_t kClients = 1024;
// What a datagram is taken to cost its socket's budget: its bytes and the
// system's own keeping (about 770 bytes on 64-bit Linux).
constexpr size_t kDatagramCost = 1024;
// Datagrams one pass hands to the system before it lets the lock go.
constexpr size_t kFlushBatch = 256;
// A client held to its share is looked at again after this, then after
// twice as long each time nothing changed, up to kShareCheckMost.
constexpr auto kShareCheckFirst = std::chrono::milliseconds(1);
constexpr auto kShareCheckMost = std::chrono::milliseconds(250);
// Losses are told at most once a second per client, and to at most
// kTellsPerSecond clients a second.
constexpr auto kTellEvery = std::chrono::seconds(1);
constexpr uint32_t kTellsPerSecond = 64;

// What a client with replies waiting waits for: its socket to take more (the
// system wakes the service then), its share of a socket it shares to be
// given back, or, where the system would not wake the service, a retry.
enum class Wait : uint8_t { None, Socket, Share, Retry };

struct Client {
    std::string path;
    sockaddr_un addr{};
    int channel = -1;        // the socket that answers it; -1 until it needs one
    bool connected = false;  // to its door, which alone can answer it
    std::deque<std::vector<uint8_t>> queue;
    size_t queued = 0;
    // Charged to a socket it shares since it was last seen to have read all.
    uint64_t inFlight = 0;
    Wait wait = Wait::None;
    uint32_t lost = 0;  // replies dropped and not yet told
    bool told = false;
    Clock::time_point toldAt{};
    uint64_t lastUse = 0;
};

struct Channel {
    int fd = -1;
    bool door = false;
    uint64_t budget = 0;  // what the system lets it hold unread
    std::vector<Client*> clients;
    Client* connectedTo = nullptr;  // a sender connected to its one client
    bool wantsWrite = false;
    uint64_t lastUse = 0;
    // A door's file: in the folder while another door holds the path.
    std::string spare;
    corvantine_osc::SocketFileId id;
    uint64_t frontedAt = 0;
};

}  // namespace
}  // namespace cv_osc_uds_file

struct CvOscUds {
    std::string path;
    std::string folder;  // where the doors that do not hold the path wait; empty without
    std::atomic<bool> stop{false};
    int wake = -1;   // ends the receiving thread's wait
    int probe = -1;  // asks by connecting whether a client is connected elsewhere
    std::thread receive_thread;
    void* ctx = nullptr;
    cv_osc_emit_path_fn emit = nullptr;
    cv_osc_cut_path_fn cut = nullptr;

    // Guards everything below; the sockets themselves never change.
    std::mutex lock;
    std::vector<cv_osc_uds_file::Channel> channels;  // the doors, then the senders
    size_t doors = 0;
    size_t front = 0;  // the door that holds the path
    std::unordered_map<std::string, std::unique_ptr<cv_osc_uds_file::Client>> clients;
    size_t allQueued = 0;
    size_t queuing = 0;  // clients with something queued
    uint64_t clock = 0;
    uint64_t sent = 0;  // datagrams handed to the system
    bool wakePending = false;
    cv_osc_uds_file::Clock::time_point shareCheckAt{};  // zero while nobody waits for a share or a retry
    cv_osc_uds_file::Clock::duration shareBackoff = cv_osc_uds_file::kShareCheckFirst;
    cv_osc_uds_file::Clock::time_point tellAt{};  // zero while no told loss waits for its time
    cv_osc_uds_file::Clock::time_point askedAt{};  // the last time one client's reading was asked at once
    cv_osc_uds_file::Clock::time_point tellSecond{};
    uint32_t tellsThisSecond = 0;
    std::vector<std::string> gone;
    uint32_t droppedUntold = 0;
    corvantine_osc::UdsReadProbe reads;
    bool toldNoReads = false;
    corvantine_osc::LineBrake dropLog;
    corvantine_osc::LineBrake cutLog;
};

namespace cv_osc_uds_file {
namespace {

void setBudget(Channel& ch) {
    const int budget = kSocketBudgetBytes;
    (void)::setsockopt(ch.fd, SOL_SOCKET, SO_SNDBUF, &budget, sizeof budget);
    int granted = 0;
    socklen_t len = sizeof granted;
    ch.budget = ::getsockopt(ch.fd, SOL_SOCKET, SO_SNDBUF, &granted, &len) == 0 && granted > 0 ? uint64_t(granted)
                                                                                            : uint64_t(1) << 16;
}

void closeChannels(CvOscUds& uds) {
    for (Channel& ch : uds.channels)
        if (ch.fd >= 0) ::close(ch.fd);
    uds.channels.clear();
}

// Sockets bound at the path one after another, each file removed at once:
// they keep the address, and the path is free for the next.
bool bindSenders(CvOscUds& uds, std::string& why) {
    for (int k = 0; k < kSenders; ++k) {
        corvantine_osc::SocketFileId id;
        Channel ch;
        ch.fd = corvantine_osc::bind_unix_socket(uds.path, SOCK_DGRAM, why, id);
        if (ch.fd < 0) return false;
        corvantine_osc::unlink_socket_file(uds.path, id);
        setBudget(ch);
        uds.channels.push_back(std::move(ch));
    }
    return true;
}

// "dir/.name.doors" beside "dir/name".
std::string folderFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + ".doors";
}

bool sameFile(const std::string& path, const corvantine_osc::SocketFileId& id) {
    struct stat st {};
    return id.valid && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == id.dev &&
           st.st_ino == id.ino;
}

// The folder, made private, or one an earlier run of this user left,
// emptied of its sockets. Empty when it cannot be had: then one door holds
// the path for good.
std::string makeFolder(const std::string& path) {
    const std::string folder = folderFor(path);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
            return {};
        for (int k = 0; k < kDoors; ++k) {
            const std::string left = folder + "/" + std::to_string(k);
            if (::lstat(left.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(left.c_str());
        }
    }
    return folder;
}

// Each door is bound at the path; all but the last are then linked into the
// folder and leave the path, so that each can hold it again later. The
// doors come first among the channels.
bool bindDoors(CvOscUds& uds, std::vector<Channel>& doors, std::string& why) {
    uds.folder = makeFolder(uds.path);
    const int count = uds.folder.empty() ? 1 : kDoors;
    for (int k = 0; k < count; ++k) {
        Channel d;
        d.door = true;
        d.fd = corvantine_osc::bind_unix_socket(uds.path, SOCK_DGRAM, why, d.id);
        if (d.fd < 0) return false;
        setBudget(d);
        const bool last = k == count - 1;
        if (!last) {
            d.spare = uds.folder + "/" + std::to_string(k);
            if (::link(uds.path.c_str(), d.spare.c_str()) != 0) {
                // A file system without links: this door holds the path.
                d.spare.clear();
                doors.push_back(std::move(d));
                break;
            }
            corvantine_osc::unlink_socket_file(uds.path, d.id);
        }
        doors.push_back(std::move(d));
    }
    uds.front = doors.size() - 1;
    doors[uds.front].spare = uds.folder.empty() ? std::string() : uds.folder + "/" + std::to_string(uds.front);
    return true;
}

void removeDoorFiles(CvOscUds& uds) {
    for (size_t k = 0; k < uds.doors; ++k) {
        // Each door's one file is at the path or in the folder; only its own
        // is removed, never one somebody else put there since.
        const Channel& d = uds.channels[k];
        if (sameFile(uds.path, d.id)) (void)::unlink(uds.path.c_str());
        if (!d.spare.empty() && sameFile(d.spare, d.id)) (void)::unlink(d.spare.c_str());
    }
    if (!uds.folder.empty()) (void)::rmdir(uds.folder.c_str());
}

uint64_t unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? uint64_t(n) : 0;
}

// A client names its own path: in the log, its control bytes are shown as
// \xNN so that it cannot break or forge a line.
std::string printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f || b == '\\') {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

void ringWake(CvOscUds& uds) {
    if (uds.wakePending) return;
    uds.wakePending = true;
    const uint64_t one = 1;
    (void)!::write(uds.wake, &one, sizeof one);
}

// --- Which socket answers whom ---

bool shared(const Channel& ch) { return ch.clients.size() > 1; }

// A sender serving one client is connected to it: the system then wakes the
// service when that client reads, and counts what it left unread as its own.
void settle(Channel& ch) {
    if (ch.door) return;
    Client* one = ch.clients.size() == 1 ? ch.clients.front() : nullptr;
    if (one == ch.connectedTo) return;
    if (ch.connectedTo != nullptr) {
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        (void)::connect(ch.fd, &none, sizeof none);
        ch.connectedTo = nullptr;
    }
    if (one != nullptr &&
        ::connect(ch.fd, reinterpret_cast<const sockaddr*>(&one->addr), sizeof one->addr) == 0)
        ch.connectedTo = one;
}

void detach(CvOscUds& uds, Client& c) {
    if (c.channel < 0) return;
    Channel& ch = uds.channels[size_t(c.channel)];
    ch.clients.erase(std::remove(ch.clients.begin(), ch.clients.end(), &c), ch.clients.end());
    c.channel = -1;
    c.inFlight = 0;
    if (c.wait == Wait::Socket) c.wait = Wait::None;
    if (ch.clients.size() == 1) ch.clients.front()->inFlight = 0;
    settle(ch);
}

void attach(CvOscUds& uds, Client& c, size_t channel, bool connected) {
    detach(uds, c);
    Channel& ch = uds.channels[channel];
    // A client that had the socket to itself has what it left unread there.
    if (ch.clients.size() == 1) ch.clients.front()->inFlight = unreadBytes(ch.fd);
    ch.clients.push_back(&c);
    ch.lastUse = ++uds.clock;
    c.channel = int(channel);
    c.connected = connected;
    settle(ch);
}

bool idle(const CvOscUds& uds, const Client& c) {
    return c.queue.empty() && c.lost == 0 && c.wait == Wait::None &&
           (c.channel < 0 || unreadBytes(uds.channels[size_t(c.channel)].fd) == 0);
}

// A sender of its own while one is free: one nobody uses (the one used
// longest ago), else one whose only client has nothing waiting or unread,
// which gives it back. Past that, the one with the fewest clients.
void assignSender(CvOscUds& uds, Client& c) {
    size_t best = uds.channels.size();
    auto better = [&](size_t k) { return best == uds.channels.size() || uds.channels[k].lastUse < uds.channels[best].lastUse; };
    for (size_t k = uds.doors; k < uds.channels.size(); ++k)
        if (uds.channels[k].clients.empty() && better(k)) best = k;
    if (best == uds.channels.size()) {
        for (size_t k = uds.doors; k < uds.channels.size(); ++k) {
            const Channel& ch = uds.channels[k];
            if (ch.clients.size() == 1 && ch.clients.front() != &c && idle(uds, *ch.clients.front()) && better(k))
                best = k;
        }
        if (best != uds.channels.size()) detach(uds, *uds.channels[best].clients.front());
    }
    if (best == uds.channels.size()) {
        best = uds.doors;
        for (size_t k = uds.doors; k < uds.channels.size(); ++k)
            if (uds.channels[k].clients.size() < uds.channels[best].clients.size()) best = k;
    }
    attach(uds, c, best, false);
}

// The path passes to a door no known client is connected to, the one that
// held it longest ago; with none such, the door holding it keeps it and
// newcomers share it. The door that leaves is linked into the folder first,
// and the other renamed over the path: the path is never missing.
void passThePath(CvOscUds& uds) {
    if (uds.folder.empty()) return;
    size_t next = uds.doors;
    for (size_t k = 0; k < uds.doors; ++k) {
        const Channel& d = uds.channels[k];
        if (k == uds.front || !d.clients.empty()) continue;
        if (next == uds.doors || d.frontedAt < uds.channels[next].frontedAt) next = k;
    }
    if (next == uds.doors) return;
    Channel& leaving = uds.channels[uds.front];
    Channel& coming = uds.channels[next];
    if (!sameFile(uds.path, leaving.id) || !sameFile(coming.spare, coming.id)) return;
    (void)::unlink(leaving.spare.c_str());
    if (::link(uds.path.c_str(), leaving.spare.c_str()) != 0) return;
    if (::rename(coming.spare.c_str(), uds.path.c_str()) != 0) {
        (void)::unlink(leaving.spare.c_str());
        return;
    }
    uds.front = next;
    coming.frontedAt = ++uds.clock;
}

// Whether the client's socket is connected to a socket other than ours to
// ask with: a connect to it is refused then (EPERM).
bool connectedElsewhere(CvOscUds& uds, const Client& c) {
    const bool refused = ::connect(uds.probe, reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr) != 0 &&
                         errno == EPERM;
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)::connect(uds.probe, &none, sizeof none);
    return refused;
}

// Where a datagram from the client came through says how it is answered:
// through a door other than the one holding the path only a client
// connected to it sends (or one whose datagram went in just before the path
// passed on); through that one, a client connected to it or one that sends
// to the path. The system is asked only when that does not fit what the
// service knew of the client.
void place(CvOscUds& uds, Client& c, size_t door) {
    if (c.channel >= 0) {
        if (c.connected && c.channel == int(door)) return;
        if (!c.connected && door == uds.front) return;
    }
    if (!connectedElsewhere(uds, c)) {
        if (c.channel < 0 || c.connected) assignSender(uds, c);
        return;
    }
    if (!c.connected || c.channel != int(door)) attach(uds, c, door, true);
    if (door == uds.front) passThePath(uds);
}

void forget(CvOscUds& uds, Client& c) {
    detach(uds, c);
    uds.allQueued -= c.queued;
    if (c.queued != 0) uds.queuing -= 1;
    uds.clients.erase(c.path);
}

Client* clientFor(CvOscUds& uds, const std::string& path) {
    auto it = uds.clients.find(path);
    if (it != uds.clients.end()) return it->second.get();
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos)
        return nullptr;
    if (uds.clients.size() >= kClients) {
        Client* oldest = nullptr;
        for (auto& [p, c] : uds.clients)
            if (c->queue.empty() && c->lost == 0 && (oldest == nullptr || c->lastUse < oldest->lastUse))
                oldest = c.get();
        if (oldest == nullptr) return nullptr;
        forget(uds, *oldest);
    }
    auto c = std::make_unique<Client>();
    c->path = path;
    c->addr.sun_family = AF_UNIX;
    std::memcpy(c->addr.sun_path, path.data(), path.size());
    Client* raw = c.get();
    uds.clients.emplace(path, std::move(c));
    return raw;
}

// --- Sending ---

// Nobody: the client cannot be answered at all (connected to a socket not
// ours); its replies are dropped and not told.
enum class Sent { Yes, Blocked, Gone, Dropped, Nobody };

uint64_t shareOf(const Channel& ch) { return ch.budget / (ch.clients.size() + 1); }

// A client that starts to wait is looked at soon, whatever the clients that
// waited long before it have made of the pace.
void armShareCheck(CvOscUds& uds) {
    const Clock::time_point at = Clock::now() + kShareCheckFirst;
    if (uds.shareCheckAt != Clock::time_point{} && uds.shareCheckAt <= at) return;
    uds.shareBackoff = kShareCheckFirst;
    uds.shareCheckAt = at;
    ringWake(uds);
}

// Of the clients asked about, those that have read all they were sent, as
// the system shows it. Without its answer the log says once what that costs.
bool askReads(CvOscUds& uds, const std::unordered_set<std::string>& asked, std::unordered_set<std::string>& read) {
    if (uds.reads.readEverything(asked, read)) return true;
    if (!uds.toldNoReads) {
        uds.toldNoReads = true;
        log_line("[osc] UDS dgram: the system's socket diagnostics (unix_diag) give no answer: " +
                 os_error_text(uds.reads.error()) +
                 "; a client sharing a socket gets its share back only once every client of it has read all");
    }
    return false;
}

// Whether the client has read all it was sent, asked of the system now, at
// most once a kShareCheckFirst: a client that reads keeps up without waiting
// for the next look.
bool readAllNow(CvOscUds& uds, const Client& c) {
    const Clock::time_point now = Clock::now();
    if (now - uds.askedAt < kShareCheckFirst) return false;
    uds.askedAt = now;
    std::unordered_set<std::string> read;
    return askReads(uds, {c.path}, read) && read.count(c.path) != 0;
}

// A client connected to one of the doors: the one that answers without
// refusing it, tried in order. False when none does.
bool findDoor(CvOscUds& uds, Client& c, const uint8_t* data, uint32_t len, Sent& sent) {
    for (size_t k = 0; k < uds.doors; ++k) {
        if (int(k) == c.channel) continue;
        const ssize_t w = ::sendto(uds.channels[k].fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
        if (w < 0 && errno == EPERM) continue;
        const int err = errno;
        attach(uds, c, k, true);
        if (k == uds.front) passThePath(uds);
        sent = w >= 0 ? Sent::Yes : (err == EAGAIN || err == EWOULDBLOCK) ? Sent::Blocked : Sent::Dropped;
        if (sent == Sent::Blocked) {
            c.wait = Wait::Socket;
            uds.channels[k].wantsWrite = true;
            ringWake(uds);
        }
        if (sent == Sent::Yes) ++uds.sent;
        return true;
    }
    return false;
}

void clientGone(CvOscUds& uds, Client& c) {
    if (std::find(uds.gone.begin(), uds.gone.end(), c.path) == uds.gone.end()) uds.gone.push_back(c.path);
    uds.droppedUntold += uint32_t(c.queue.size());
    forget(uds, c);
}

// One datagram to the client now, or why not. Gone forgets the client.
Sent sendNow(CvOscUds& uds, Client& c, const uint8_t* data, uint32_t len) {
    if (c.channel < 0) assignSender(uds, c);
    Channel& ch = uds.channels[size_t(c.channel)];
    const uint64_t cost = uint64_t(len) + kDatagramCost;
    if (shared(ch) && c.inFlight > 0 && c.inFlight + cost > shareOf(ch)) {
        // Everybody on it has read everything: every share is whole again.
        if (unreadBytes(ch.fd) == 0) {
            for (Client* other : ch.clients) other->inFlight = 0;
        } else if (readAllNow(uds, c)) {
            c.inFlight = 0;
        } else {
            c.wait = Wait::Share;
            armShareCheck(uds);
            return Sent::Blocked;
        }
    }
    const ssize_t w = ::sendto(ch.fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
    if (w >= 0) {
        ch.lastUse = ++uds.clock;
        ++uds.sent;
        if (shared(ch)) c.inFlight += cost;
        return Sent::Yes;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // The system wakes the service when a socket has room again, and a
        // sender connected to its one client when that client's queue has.
        if ((ch.door && c.connected) || ch.connectedTo == &c) {
            c.wait = Wait::Socket;
            if (!ch.wantsWrite) {
                ch.wantsWrite = true;
                ringWake(uds);
            }
        } else {
            c.wait = Wait::Retry;
            armShareCheck(uds);
        }
        return Sent::Blocked;
    }
    if (err == EPERM) {
        // Connected to one of the doors since, which alone can answer it.
        Sent sent = Sent::Nobody;
        if (findDoor(uds, c, data, len, sent)) return sent;
        return Sent::Nobody;
    }
    if (err == ECONNREFUSED || err == ENOENT) {
        clientGone(uds, c);
        return Sent::Gone;
    }
    return Sent::Dropped;
}

// "/fail" "" "replies lost" N.
std::vector<uint8_t> lossFail(uint32_t count) {
    std::vector<uint8_t> out;
    auto put = [&](const char* text) {
        for (const char* p = text; *p != '\0'; ++p) out.push_back(uint8_t(*p));
        out.push_back(0);
        while (out.size() % 4 != 0) out.push_back(0);
    };
    put("/fail");
    put(",ssi");
    put("");
    put("replies lost");
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(count >> shift));
    return out;
}

void enqueue(CvOscUds& uds, Client& c, std::vector<uint8_t> datagram, bool first) {
    if (c.queued == 0) uds.queuing += 1;
    c.queued += datagram.size();
    uds.allQueued += datagram.size();
    if (first)
        c.queue.push_front(std::move(datagram));
    else
        c.queue.push_back(std::move(datagram));
}

void armTell(CvOscUds& uds, Clock::time_point at) {
    if (uds.tellAt == Clock::time_point{} || at < uds.tellAt) uds.tellAt = at;
    ringWake(uds);
}

// A client that has lost replies and has taken all that waited for it (it
// reads again) hears how many, braked as the datagram losses are.
void tellIfDue(CvOscUds& uds, Client& c) {
    if (c.lost == 0 || !c.queue.empty()) return;
    const Clock::time_point now = Clock::now();
    if (c.told && now - c.toldAt < kTellEvery) {
        armTell(uds, c.toldAt + kTellEvery);
        return;
    }
    if (now - uds.tellSecond >= std::chrono::seconds(1)) {
        uds.tellSecond = now;
        uds.tellsThisSecond = 0;
    }
    if (uds.tellsThisSecond >= kTellsPerSecond) {
        armTell(uds, uds.tellSecond + std::chrono::seconds(1));
        return;
    }
    ++uds.tellsThisSecond;
    enqueue(uds, c, lossFail(c.lost), true);
    c.lost = 0;
    c.told = true;
    c.toldAt = now;
}

// Hands the client's queue to the system, oldest first, as far as it takes
// it; at most kFlushBatch datagrams, so that the lock is let go between.
// False when the client is gone (and forgotten).
bool flush(CvOscUds& uds, Client& c) {
    for (int round = 0; round < 2; ++round) {
        size_t n = 0;
        while (!c.queue.empty() && n < kFlushBatch) {
            const std::vector<uint8_t>& d = c.queue.front();
            const Sent s = sendNow(uds, c, d.data(), uint32_t(d.size()));
            if (s == Sent::Gone) return false;
            if (s == Sent::Blocked) return true;
            if (s == Sent::Dropped) ++c.lost;
            if (s == Sent::Dropped || s == Sent::Nobody) ++uds.droppedUntold;
            c.queued -= d.size();
            uds.allQueued -= d.size();
            c.queue.pop_front();
            if (c.queued == 0) uds.queuing -= 1;
            ++n;
        }
        if (!c.queue.empty()) {
            // The rest next pass.
            c.wait = Wait::Socket;
            uds.channels[size_t(c.channel)].wantsWrite = true;
            ringWake(uds);
            return true;
        }
        c.wait = Wait::None;
        if (c.lost == 0) return true;
        tellIfDue(uds, c);
    }
    return true;
}

// Whether the client's queue has room for `len` more bytes. An empty queue
// takes any one datagram.
bool roomFor(const CvOscUds& uds, const Client& c, size_t len) {
    if (c.queued == 0) return true;
    if (c.queued + len > kQueueBytes) return false;
    return uds.allQueued + len <= kAllQueuesBytes || c.queued + len <= kAllQueuesBytes / std::max<size_t>(1, uds.queuing);
}

void drop(CvOscUds& uds, Client& c, uint32_t len) {
    ++c.lost;
    uds.dropLog.log("[osc] UDS dgram reply to " + printable(c.path) + ": " + std::to_string(len) +
                    " bytes dropped: the client's queue was full (" + std::to_string(c.queued) +
                    " bytes wait unread)");
}

// --- The receiving thread ---

// Gives back the shares of the clients that have read all they were sent,
// retries the clients the system refused, and drains what they can take.
void takeShares(CvOscUds& uds) {
    std::unordered_set<std::string> asked;
    std::vector<Client*> waiting;
    for (auto& [path, c] : uds.clients) {
        if (c->wait != Wait::Share && c->wait != Wait::Retry) continue;
        waiting.push_back(c.get());
        if (c->wait == Wait::Share) asked.insert(path);
    }
    if (waiting.empty()) {
        uds.shareCheckAt = {};
        return;
    }
    const uint64_t sentBefore = uds.sent;
    // Every client of a socket whose datagrams were all read has read all.
    for (Client* c : waiting) {
        if (c->wait != Wait::Share || c->channel < 0) continue;
        const Channel& ch = uds.channels[size_t(c->channel)];
        if (!shared(ch) || unreadBytes(ch.fd) == 0) c->inFlight = 0;
    }
    std::unordered_set<std::string> read;
    if (!asked.empty() && askReads(uds, asked, read)) {
        for (Client* c : waiting)
            if (read.count(c->path) != 0) c->inFlight = 0;
    }
    for (Client* c : waiting) {
        if (c->wait == Wait::Share && c->inFlight != 0) continue;
        c->wait = Wait::None;
        (void)flush(uds, *c);
    }
    bool still = false;
    for (auto& [path, c] : uds.clients) still = still || c->wait == Wait::Share || c->wait == Wait::Retry;
    if (!still) {
        uds.shareCheckAt = {};
        return;
    }
    uds.shareBackoff = uds.sent != sentBefore ? kShareCheckFirst
                                              : std::min<Clock::duration>(uds.shareBackoff * 2, kShareCheckMost);
    uds.shareCheckAt = Clock::now() + uds.shareBackoff;
}

void tellDue(CvOscUds& uds) {
    uds.tellAt = {};
    std::vector<Client*> due;
    for (auto& [path, c] : uds.clients)
        if (c->lost != 0 && c->queue.empty() && c->wait == Wait::None) due.push_back(c.get());
    for (Client* c : due) {
        tellIfDue(uds, *c);
        (void)flush(uds, *c);
    }
}

// The sockets whose clients wait for them to take more have taken some. A
// client that then gets nothing through (a socket that says it has room
// for everybody but that client) is retried after a while instead, so that
// the service never spins on it.
void writable(CvOscUds& uds, size_t channel) {
    Channel& ch = uds.channels[channel];
    ch.wantsWrite = false;
    const std::vector<Client*> clients = ch.clients;
    for (Client* c : clients) {
        if (c->wait != Wait::Socket) continue;
        c->wait = Wait::None;
        const uint64_t before = uds.sent;
        if (!flush(uds, *c)) continue;
        if (c->wait == Wait::Socket && uds.sent == before && c->channel == int(channel)) {
            c->wait = Wait::Retry;
            armShareCheck(uds);
        }
    }
    ch.wantsWrite = false;
    for (Client* c : ch.clients) ch.wantsWrite = ch.wantsWrite || c->wait == Wait::Socket;
}

void receiveOn(CvOscUds& uds, size_t door, std::vector<uint8_t>& buf) {
    const int fd = uds.channels[door].fd;
    for (;;) {
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        // The datagram's whole length, whatever fits the buffer: one that was
        // cut must not run in part.
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;
        // Unbound and abstract senders have no path to answer.
        const size_t base = offsetof(sockaddr_un, sun_path);
        size_t len = 0;
        if (fromLen > base && from.sun_path[0] != '\0') {
            const size_t room = std::min<size_t>(fromLen - base, sizeof from.sun_path);
            while (len < room && from.sun_path[len] != '\0') ++len;
            if (!valid_utf8(reinterpret_cast<const uint8_t*>(from.sun_path), len)) len = 0;
        }
        const std::string path(from.sun_path, len);
        {
            std::lock_guard<std::mutex> lock(uds.lock);
            if (Client* c = clientFor(uds, path)) {
                c->lastUse = ++uds.clock;
                place(uds, *c, door);
            }
        }
        const auto* peer = reinterpret_cast<const uint8_t*>(from.sun_path);
        if (size_t(n) > buf.size()) {
            uds.cutLog.log("[osc] UDS dgram from " + (len ? printable(path) : std::string("an unbound client")) +
                           ": a datagram of " + std::to_string(n) + " bytes refused unread, over the " +
                           std::to_string(buf.size()) + " a datagram may hold");
            if (uds.cut != nullptr) uds.cut(uds.ctx, peer, uint32_t(len), uint32_t(std::min<uint64_t>(uint64_t(n), UINT32_MAX)));
            continue;
        }
        uds.emit(uds.ctx, peer, uint32_t(len), buf.data(), uint32_t(n));
    }
}

// Sleeps until a door has a datagram, a socket that held replies back takes
// more, a timer of the queues is due, or the stop rings: an idle service is
// never woken.
void serve(CvOscUds* uds) {
    pthread_setname_np(pthread_self(), "cv-osc-uds");
    std::vector<uint8_t> buf(CV_OSC_UDS_MAX_DATAGRAM, 0);
    std::vector<pollfd> fds;
    std::vector<size_t> polled;  // the channel of each pollfd but the last
    while (!uds->stop.load(std::memory_order_acquire)) {
        int timeout = -1;
        fds.clear();
        polled.clear();
        {
            std::lock_guard<std::mutex> lock(uds->lock);
            uds->wakePending = false;
            for (size_t k = 0; k < uds->channels.size(); ++k) {
                const Channel& ch = uds->channels[k];
                const short events = short((ch.door ? POLLIN : 0) | (ch.wantsWrite ? POLLOUT : 0));
                if (events == 0) continue;
                fds.push_back(pollfd{ch.fd, events, 0});
                polled.push_back(k);
            }
            Clock::time_point due{};
            for (const Clock::time_point t : {uds->shareCheckAt, uds->tellAt})
                if (t != Clock::time_point{} && (due == Clock::time_point{} || t < due)) due = t;
            if (due != Clock::time_point{})
                timeout = int(std::max<int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
        }
        fds.push_back(pollfd{uds->wake, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds.back().revents != 0) {
            uint64_t rung = 0;
            (void)!::read(uds->wake, &rung, sizeof rung);
            if (uds->stop.load(std::memory_order_acquire)) break;
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i)
            if ((fds[i].revents & (POLLIN | POLLERR)) != 0 && uds->channels[polled[i]].door)
                receiveOn(*uds, polled[i], buf);
        std::lock_guard<std::mutex> lock(uds->lock);
        for (size_t i = 0; i + 1 < fds.size(); ++i)
            if ((fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && uds->channels[polled[i]].wantsWrite)
                writable(*uds, polled[i]);
        const Clock::time_point now = Clock::now();
        if (uds->shareCheckAt != Clock::time_point{} && now >= uds->shareCheckAt) takeShares(*uds);
        if (uds->tellAt != Clock::time_point{} && now >= uds->tellAt) tellDue(*uds);
    }
}

}  // namespace
}  // namespace cv_osc_uds_file

extern "C" {

CvOscUds* cv_osc_uds_dgram_start(void* ctx, cv_osc_emit_path_fn emit, cv_osc_cut_path_fn cut, const uint8_t* path,
                                 uint32_t pathLen) {
    using namespace cv_osc_uds_file;
    if (path == nullptr || pathLen == 0 || emit == nullptr || !valid_utf8(path, pathLen)) return nullptr;
    auto uds = std::make_unique<CvOscUds>();
    uds->ctx = ctx;
    uds->emit = emit;
    uds->cut = cut;
    uds->path.assign(reinterpret_cast<const char*>(path), pathLen);
    std::string why;
    std::vector<Channel> doors;
    const bool bound = bindSenders(*uds, why) && bindDoors(*uds, doors, why);
    uds->doors = doors.size();
    uds->channels.insert(uds->channels.begin(), std::make_move_iterator(doors.begin()),
                         std::make_move_iterator(doors.end()));
    if (!bound) {
        log_line("[osc] UDS dgram bind " + uds->path + " failed: " + why);
        removeDoorFiles(*uds);
        closeChannels(*uds);
        return nullptr;
    }
    if (const int e = corvantine_osc::chmod_owner_only(uds->path); e != 0) {
        log_line("[osc] UDS dgram chmod " + uds->path + " failed: " + os_error_text(e));
        closeChannels(*uds);
        return nullptr;
    }
    uds->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uds->probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (uds->wake < 0 || uds->probe < 0) {
        log_line("[osc] UDS dgram clone failed: " + os_error_text(errno));
        if (uds->wake >= 0) ::close(uds->wake);
        if (uds->probe >= 0) ::close(uds->probe);
        removeDoorFiles(*uds);
        closeChannels(*uds);
        return nullptr;
    }
    try {
        uds->receive_thread = std::thread(serve, uds.get());
    } catch (const std::system_error&) {
        ::close(uds->wake);
        ::close(uds->probe);
        removeDoorFiles(*uds);
        closeChannels(*uds);
        return nullptr;
    }
    return uds.release();
}

int32_t cv_osc_uds_dgram_send(CvOscUds* uds, const uint8_t* destPath, uint32_t destPathLen, const uint8_t* data,
                              uint32_t len) {
    using namespace cv_osc_uds_file;
    if (uds == nullptr || destPath == nullptr || data == nullptr || destPathLen == 0) return 0;
    if (!valid_utf8(destPath, destPathLen)) return 0;
    const std::string path(reinterpret_cast<const char*>(destPath), destPathLen);
    std::lock_guard<std::mutex> lock(uds->lock);
    Client* c = clientFor(*uds, path);
    if (c == nullptr) return 0;
    if (c->queue.empty() && c->wait == Wait::None) {
        switch (sendNow(*uds, *c, data, len)) {
            case Sent::Yes: return 1;
            case Sent::Gone: return -1;
            case Sent::Dropped: ++c->lost; return 0;
            case Sent::Nobody: return 0;
            case Sent::Blocked: break;
        }
    }
    if (!roomFor(*uds, *c, len)) {
        drop(*uds, *c, len);
        return 0;
    }
    enqueue(*uds, *c, std::vector<uint8_t>(data, data + len), false);
    return 1;
}

uint32_t cv_osc_uds_take_gone(CvOscUds* uds, cv_osc_gone_path_fn gone, void* ctx) {
    if (uds == nullptr) return 0;
    std::vector<std::string> paths;
    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(uds->lock);
        paths.swap(uds->gone);
        dropped = uds->droppedUntold;
        uds->droppedUntold = 0;
    }
    if (gone != nullptr)
        for (const std::string& p : paths) gone(ctx, reinterpret_cast<const uint8_t*>(p.data()), uint32_t(p.size()));
    return dropped;
}

void cv_osc_uds_stop(CvOscUds* uds) {
    using namespace cv_osc_uds_file;
    if (uds == nullptr) return;
    uds->stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(uds->wake, &one, sizeof one);
    if (uds->receive_thread.joinable()) uds->receive_thread.join();
    ::close(uds->wake);
    ::close(uds->probe);
    removeDoorFiles(*uds);
    closeChannels(*uds);
    delete uds;
}

CvOscStream* cv_osc_pipe_start(void*, cv_osc_stream_packet_fn, cv_osc_stream_closed_fn, const uint8_t*, uint32_t,
                               uint32_t) {
    return nullptr;
}

}  // extern "C"
