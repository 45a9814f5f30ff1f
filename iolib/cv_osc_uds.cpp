// Unix-datagram side of the OSC network module: the sockets a client may
// send to, read on one thread, the sockets that answer the clients that did
// not connect theirs, and the named-pipe entry, which this platform does not
// serve.
#include <dirent.h>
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
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cv_osc.h"
#include "cv_osc_internal.h"
#include "cv_osc_unix.h"

using corvantine_osc::log_line;
using corvantine_osc::os_error_text;
using corvantine_osc::valid_utf8;

namespace cv_osc_uds_file {
namespace {

// A datagram stays charged to the socket that sent it until its receiver
// reads it, so a client that reads nothing fills its sender's buffer. Each
// recent client gets a sender of its own, whose buffer is that client's
// budget: its unread replies cost nobody else. The senders were bound at the
// server's path before anything was left there, so replies still come from it.
constexpr int kSenders = 32;
constexpr int kSenderBudgetBytes = 1 << 20;

// A client that connected its socket to the server's path takes datagrams
// from the one socket it connected to, and no other sender can answer it:
// such clients would share that socket's budget. So the path is held by one
// of several "doors", each bound at the path (replies from it come from the
// server's path too) and kept in a private folder beside it while another
// holds the path. Once a connected client is found at the door that holds
// the path, another door without clients takes the path, atomically, and
// the next client to connect has a door of its own. All doors are read.
constexpr int kDoors = 16;

struct Sender {
    int fd = -1;
    std::string peer;  // the client it serves, empty while free
    uint64_t lastUse = 0;
};

struct Door {
    int fd = -1;
    std::string spare;  // its name in the folder while another door holds the path
    corvantine_osc::SocketFileId id;
    int clients = 0;  // connected clients known to use it
    uint64_t frontedAt = 0;
};

// Which door a client's datagrams last came through: a connected client
// sends through its own. A table of fixed size, a client's slot taken by
// whoever hashes there next; a client that lost its slot is looked for.
struct ArrivalSlot {
    char path[sizeof(sockaddr_un::sun_path)] = {};
    uint8_t len = 0;
    uint8_t door = 0;
};
constexpr size_t kArrivalSlots = 1024;
// Clients known to be connected to a door, at most; beyond it the oldest
// record is forgotten.
constexpr size_t kConnectedRecords = 1024;

}  // namespace
}  // namespace cv_osc_uds_file

struct CvOscUds {
    std::string path;
    std::string folder;  // where the doors that do not hold the path wait; empty without
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    int wake = -1;  // ends the receiving thread's wait
    std::thread receive_thread;
    // Guards everything below; the doors' descriptors themselves never change.
    std::mutex sendersLock;
    std::vector<cv_osc_uds_file::Sender> senders;
    std::vector<cv_osc_uds_file::Door> doors;
    size_t front = 0;  // the door that holds the path
    std::unordered_map<std::string, size_t> connected;  // client -> its door
    std::vector<cv_osc_uds_file::ArrivalSlot> arrivals;
    uint64_t sendClock = 0;
    corvantine_osc::LineBrake dropLog;
};

namespace cv_osc_uds_file {
namespace {

void closeSenders(std::vector<Sender>& senders) {
    for (Sender& s : senders)
        if (s.fd >= 0) ::close(s.fd);
    senders.clear();
}

void setBudget(int fd) {
    const int budget = kSenderBudgetBytes;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &budget, sizeof budget);
}

// Sockets bound at `path` one after another, each file removed at once: they
// keep the address, and the path is free for the next.
bool bindSenders(const std::string& path, std::vector<Sender>& senders, std::string& why) {
    for (int k = 0; k < kSenders; ++k) {
        corvantine_osc::SocketFileId id;
        const int fd = corvantine_osc::bind_unix_socket(path, SOCK_DGRAM, why, id);
        if (fd < 0) {
            closeSenders(senders);
            return false;
        }
        corvantine_osc::unlink_socket_file(path, id);
        setBudget(fd);
        senders.push_back(Sender{fd, {}, 0});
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
// folder and leave the path, so that each can hold it again later.
bool bindDoors(CvOscUds& uds, std::string& why) {
    uds.folder = makeFolder(uds.path);
    const int count = uds.folder.empty() ? 1 : kDoors;
    for (int k = 0; k < count; ++k) {
        Door d;
        d.fd = corvantine_osc::bind_unix_socket(uds.path, SOCK_DGRAM, why, d.id);
        if (d.fd < 0) return false;
        setBudget(d.fd);
        const bool last = k == count - 1;
        if (!last) {
            d.spare = uds.folder + "/" + std::to_string(k);
            if (::link(uds.path.c_str(), d.spare.c_str()) != 0) {
                // A file system without links: this door holds the path.
                d.spare.clear();
                uds.doors.push_back(d);
                break;
            }
            corvantine_osc::unlink_socket_file(uds.path, d.id);
        }
        uds.doors.push_back(d);
    }
    uds.front = uds.doors.size() - 1;
    uds.doors[uds.front].spare = uds.folder.empty() ? std::string() : uds.folder + "/" + std::to_string(uds.front);
    return true;
}

void closeDoors(CvOscUds& uds, bool removeFiles) {
    for (Door& d : uds.doors) {
        // Each door's one file is at the path or in the folder; only its own
        // is removed, never one somebody else put there since.
        if (removeFiles) {
            if (sameFile(uds.path, d.id)) (void)::unlink(uds.path.c_str());
            if (!d.spare.empty() && sameFile(d.spare, d.id)) (void)::unlink(d.spare.c_str());
        }
        if (d.fd >= 0) ::close(d.fd);
    }
    uds.doors.clear();
    if (removeFiles && !uds.folder.empty()) (void)::rmdir(uds.folder.c_str());
}

int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The sender of `peer`: its own, else a free one, else the one least
// recently used among those whose datagrams have all been read (a client
// that left replies unread keeps its sender charged and to itself), else the
// one with the fewest bytes unread, so that past kSenders slow clients a
// newcomer shares with the least of them.
Sender& senderFor(CvOscUds& uds, const std::string& peer) {
    Sender* free = nullptr;
    Sender* drained = nullptr;
    Sender* lightest = nullptr;
    int lightestBytes = 0;
    auto older = [](const Sender* a, const Sender& b) { return a == nullptr || b.lastUse < a->lastUse; };
    for (Sender& s : uds.senders)
        if (s.peer == peer) return s;
    for (Sender& s : uds.senders) {
        if (s.peer.empty()) {
            if (older(free, s)) free = &s;
            continue;
        }
        const int unread = unreadBytes(s.fd);
        if (unread == 0 && older(drained, s)) drained = &s;
        if (unread >= 0 && (lightest == nullptr || unread < lightestBytes)) {
            lightest = &s;
            lightestBytes = unread;
        }
    }
    Sender& s = free != nullptr ? *free : drained != nullptr ? *drained : lightest != nullptr ? *lightest : uds.senders[0];
    s.peer = peer;
    return s;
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

int32_t sendOnce(int fd, const sockaddr_un& sa, const uint8_t* data, uint32_t len, int& err) {
    // Never blocks: a client that stops reading must not stall the gateway
    // thread, which sends to every client.
    const ssize_t w = ::sendto(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    err = w >= 0 ? 0 : errno;
    return w >= 0 ? 1 : 0;
}

size_t arrivalSlot(const char* path, size_t len) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < len; ++i) h = (h ^ uint8_t(path[i])) * 1099511628211ull;
    return size_t(h % kArrivalSlots);
}

void noteArrival(CvOscUds& uds, const char* path, size_t len, size_t door) {
    if (len == 0 || len >= sizeof(ArrivalSlot::path)) return;
    std::lock_guard<std::mutex> lock(uds.sendersLock);
    ArrivalSlot& s = uds.arrivals[arrivalSlot(path, len)];
    std::memcpy(s.path, path, len);
    s.len = uint8_t(len);
    s.door = uint8_t(door);
}

// The door the client's datagrams last came through, or -1.
int arrivalOf(const CvOscUds& uds, const std::string& peer) {
    if (peer.size() >= sizeof(ArrivalSlot::path)) return -1;
    const ArrivalSlot& s = uds.arrivals[arrivalSlot(peer.data(), peer.size())];
    if (s.len != peer.size() || std::memcmp(s.path, peer.data(), peer.size()) != 0) return -1;
    return s.door < uds.doors.size() ? int(s.door) : -1;
}

// The path passes to a door no known client is connected to, the one that
// held it longest ago; with none such, the door holding it keeps it and
// newcomers share it. The door that leaves is linked into the folder first,
// and the other renamed over the path: the path is never missing.
void passThePath(CvOscUds& uds) {
    if (uds.folder.empty()) return;
    size_t next = uds.doors.size();
    for (size_t k = 0; k < uds.doors.size(); ++k) {
        const Door& d = uds.doors[k];
        if (k == uds.front || d.clients != 0) continue;
        if (next == uds.doors.size() || d.frontedAt < uds.doors[next].frontedAt) next = k;
    }
    if (next == uds.doors.size()) return;
    Door& leaving = uds.doors[uds.front];
    Door& coming = uds.doors[next];
    if (!sameFile(uds.path, leaving.id) || !sameFile(coming.spare, coming.id)) return;
    (void)::unlink(leaving.spare.c_str());
    if (::link(uds.path.c_str(), leaving.spare.c_str()) != 0) return;
    if (::rename(coming.spare.c_str(), uds.path.c_str()) != 0) {
        (void)::unlink(leaving.spare.c_str());
        return;
    }
    uds.front = next;
    coming.frontedAt = ++uds.sendClock;
}

void forgetConnected(CvOscUds& uds, const std::string& peer) {
    const auto it = uds.connected.find(peer);
    if (it == uds.connected.end()) return;
    uds.doors[it->second].clients -= 1;
    uds.connected.erase(it);
}

void rememberConnected(CvOscUds& uds, const std::string& peer, size_t door) {
    if (uds.connected.size() >= kConnectedRecords) forgetConnected(uds, uds.connected.begin()->first);
    uds.connected.emplace(peer, door);
    uds.doors[door].clients += 1;
    if (door == uds.front) passThePath(uds);
}

// A client connected to one of the doors: the one its datagrams come
// through, else each in turn. -1 when none answers it.
int findDoor(CvOscUds& uds, const std::string& peer, const sockaddr_un& sa, const uint8_t* data, uint32_t len,
             int32_t& sent, int& err) {
    const int arrived = arrivalOf(uds, peer);
    std::vector<size_t> order;
    if (arrived >= 0) order.push_back(size_t(arrived));
    if (arrived != int(uds.front)) order.push_back(uds.front);
    for (size_t k = 0; k < uds.doors.size(); ++k)
        if (int(k) != arrived && k != uds.front) order.push_back(k);
    for (size_t k : order) {
        sent = sendOnce(uds.doors[k].fd, sa, data, len, err);
        // A full door cannot say whether the client is behind it; the door
        // its datagrams come through is.
        if (sent || (err != EPERM && (err != EAGAIN || int(k) == arrived))) return int(k);
    }
    return -1;
}

using corvantine_osc::kRecvBufferSize;

void receiveOn(CvOscUds* uds, int fd, size_t door, cv_osc_emit_path_fn emit, void* ctx, std::vector<uint8_t>& buf) {
    for (;;) {
        sockaddr_un from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     &fromLen);
        if (n < 0) return;
        // Unbound and abstract senders have no path to answer.
        const size_t base = offsetof(sockaddr_un, sun_path);
        size_t len = 0;
        if (fromLen > base && from.sun_path[0] != '\0') {
            const size_t room = std::min<size_t>(fromLen - base, sizeof from.sun_path);
            while (len < room && from.sun_path[len] != '\0') ++len;
            if (!valid_utf8(reinterpret_cast<const uint8_t*>(from.sun_path), len)) len = 0;
        }
        noteArrival(*uds, from.sun_path, len, door);
        emit(ctx, reinterpret_cast<const uint8_t*>(from.sun_path), uint32_t(len), buf.data(), uint32_t(n));
    }
}

// Sleeps until a door has a datagram or the stop rings: an idle service is
// never woken.
void receivePathDatagrams(CvOscUds* uds, std::shared_ptr<std::atomic<bool>> stop, cv_osc_emit_path_fn emit,
                          void* ctx) {
    pthread_setname_np(pthread_self(), "cv-osc-uds");
    std::vector<pollfd> fds;
    for (const Door& d : uds->doors) fds.push_back(pollfd{d.fd, POLLIN, 0});
    fds.push_back(pollfd{uds->wake, POLLIN, 0});
    std::vector<uint8_t> buf(kRecvBufferSize, 0);
    while (!stop->load(std::memory_order_acquire)) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds.back().revents != 0) break;
        for (size_t k = 0; k + 1 < fds.size(); ++k)
            if (fds[k].revents != 0) receiveOn(uds, fds[k].fd, k, emit, ctx, buf);
    }
}

}  // namespace
}  // namespace cv_osc_uds_file

extern "C" {

CvOscUds* cv_osc_uds_dgram_start(void* ctx, cv_osc_emit_path_fn emit, const uint8_t* path,
                                 uint32_t pathLen) {
    using namespace cv_osc_uds_file;
    if (path == nullptr || pathLen == 0 || emit == nullptr || !valid_utf8(path, pathLen))
        return nullptr;
    auto uds = std::make_unique<CvOscUds>();
    uds->path.assign(reinterpret_cast<const char*>(path), pathLen);
    std::string why;
    if (!bindSenders(uds->path, uds->senders, why) || !bindDoors(*uds, why)) {
        log_line("[osc] UDS dgram bind " + uds->path + " failed: " + why);
        closeDoors(*uds, true);
        closeSenders(uds->senders);
        return nullptr;
    }
    if (const int e = corvantine_osc::chmod_owner_only(uds->path); e != 0) {
        log_line("[osc] UDS dgram chmod " + uds->path + " failed: " + os_error_text(e));
        closeDoors(*uds, false);
        closeSenders(uds->senders);
        return nullptr;
    }
    uds->wake = ::eventfd(0, EFD_CLOEXEC);
    if (uds->wake < 0) {
        log_line("[osc] UDS dgram clone failed: " + os_error_text(errno));
        closeDoors(*uds, true);
        closeSenders(uds->senders);
        return nullptr;
    }
    uds->arrivals.resize(kArrivalSlots);
    try {
        uds->receive_thread = std::thread(receivePathDatagrams, uds.get(), uds->stop, emit, ctx);
    } catch (const std::system_error&) {
        ::close(uds->wake);
        closeDoors(*uds, true);
        closeSenders(uds->senders);
        return nullptr;
    }
    return uds.release();
}

int32_t cv_osc_uds_dgram_send(CvOscUds* uds, const uint8_t* destPath, uint32_t destPathLen,
                              const uint8_t* data, uint32_t len) {
    using namespace cv_osc_uds_file;
    if (uds == nullptr || destPath == nullptr || data == nullptr || destPathLen == 0) return 0;
    if (!valid_utf8(destPath, destPathLen)) return 0;
    sockaddr_un sa{};
    if (destPathLen >= sizeof sa.sun_path ||
        std::memchr(destPath, 0, destPathLen) != nullptr)
        return 0;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, destPath, destPathLen);
    const std::string peer(reinterpret_cast<const char*>(destPath), destPathLen);
    std::lock_guard<std::mutex> lock(uds->sendersLock);
    int err = 0;
    int32_t sent = 0;
    int via = -1;  // the socket that tried last, for the log
    const auto known = uds->connected.find(peer);
    if (known != uds->connected.end()) {
        via = uds->doors[known->second].fd;
        sent = sendOnce(via, sa, data, len, err);
        // It connected elsewhere since, or not at all any more.
        if (!sent && err == EPERM) forgetConnected(*uds, peer);
    }
    if (known == uds->connected.end() || (!sent && err == EPERM)) {
        Sender& sender = senderFor(*uds, peer);
        sender.lastUse = ++uds->sendClock;
        via = sender.fd;
        sent = sendOnce(sender.fd, sa, data, len, err);
        if (!sent && err == EPERM) {
            // Connected to one of the doors, which alone can answer it.
            sender.peer.clear();
            const int door = findDoor(*uds, peer, sa, data, len, sent, err);
            if (door >= 0) via = uds->doors[size_t(door)].fd;
            if (door >= 0 && (sent || err == EAGAIN)) rememberConnected(*uds, peer, size_t(door));
        }
    }
    if (sent) return 1;
    // Nothing bound at the path any more: the client has gone.
    if (err == ECONNREFUSED || err == ENOENT) {
        forgetConnected(*uds, peer);
        for (Sender& s : uds->senders)
            if (s.peer == peer) s.peer.clear();
        return -1;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
        const int unread = via >= 0 ? unreadBytes(via) : -1;
        uds->dropLog.log("[osc] UDS dgram reply to " + printable(peer) + " dropped: " +
                         (unread > 0 ? std::to_string(unread) + " bytes of replies wait unread"
                                     : std::string("its receive queue is full")));
    }
    return 0;
}

void cv_osc_uds_stop(CvOscUds* uds) {
    using namespace cv_osc_uds_file;
    if (uds == nullptr) return;
    uds->stop->store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(uds->wake, &one, sizeof one);
    if (uds->receive_thread.joinable()) uds->receive_thread.join();
    ::close(uds->wake);
    closeDoors(*uds, true);
    closeSenders(uds->senders);
    delete uds;
}

CvOscStream* cv_osc_pipe_start(void*, cv_osc_stream_packet_fn, cv_osc_stream_closed_fn,
                               const uint8_t*, uint32_t, uint32_t) {
    return nullptr;
}

}  // extern "C"
