// Pieces of the OSC network module shared by its source files; not part of
// the flat interface.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cv_osc.h"

namespace corvantine_osc {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n);

// One UDP socket bound to the address (IPv6 sockets take only IPv6, so an
// IPv4 socket can hold the same port); -1 with err set on failure.
int bindSocket(const sockaddr* addr, socklen_t len, int& err);
int bind_v4(const in_addr& a, uint16_t port, int& err);
int bind_v6(const in6_addr& a, uint16_t port, int& err);

// 127/8, ::1 or an IPv4-mapped 127/8; false for any other family.
bool is_loopback_address(const sockaddr* sa);

// Where a datagram arrived, as the system tells it (IP_PKTINFO,
// IPV6_PKTINFO): the local address a reply should leave from (IPv4 in its
// mapped form; unspecified when the datagram was sent to a group), the
// interface it came in on, and whether it came as IPv4, which on an IPv6
// socket only a dual-stack one takes.
struct Arrival {
    bool known = false;
    bool overIpv4 = false;
    in6_addr local{};
    uint32_t ifindex = 0;
};

// Asks a UDP socket of the family to report every datagram's arrival; an
// IPv6 socket reports its IPv4 traffic as such too.
void ask_for_arrivals(int fd, int family);

// One datagram into buf with its sender and arrival; the result and errno
// are recvmsg's.
ssize_t receive_datagram(int fd, uint8_t* buf, size_t cap, sockaddr_storage& from, Arrival& arrival);

// A datagram on an IPv6 socket whose sender is IPv4-mapped but which came
// as IPv6: no host puts a mapped address on the wire, so its sender is
// forged, and on a socket that shows IPv4 senders in that form it would
// pass for one (::ffff:127.0.0.1 for loopback).
bool forged_mapped_sender(const sockaddr_storage& from, const Arrival& arrival);

// Asks the system to report, on the socket's error queue, every datagram
// that met no socket at its port.
void ask_for_refusals(int fd, int family);
// The addresses such reports name, each once, from what is queued now.
void drain_refusals(int fd, cv_osc_refused_fn refused, void* ctx);
// One send; a refusal still pending fails the socket's next send, whoever
// it is to, so that datagram, which was not sent, goes once more.
void send_message_once(int fd, const msghdr& m);
void send_once(int fd, const uint8_t* data, uint32_t len, const sockaddr* to, socklen_t toLen);

// The sender's address as text (dotted decimal, RFC 5952) and its port.
void sender_text(const sockaddr_storage& from, std::string& ip, int32_t& port);

// A receive error that leaves the socket usable: a signal, a timeout, or an
// error the system reports for an earlier send (a peer's port refused).
bool receive_error_passes(int err);

// Asks for a receive buffer of `bytes` (past the system's cap where the
// process may, else up to it); returns what the socket now holds for data,
// or -1 when the size cannot be read back.
int grow_receive_buffer(int fd, int bytes);

// The largest datagram a receiving thread reads in one call.
inline constexpr size_t kRecvBufferSize = 65536;

// One "[osc] " line on standard error, written unbuffered in one call; a
// line break is appended.
void log_line(const std::string& text);

// A log line that a client can make the server repeat at will: the first
// is written, then at most one a second, each saying how many like it were
// held back since the last one written. Any thread.
class LineBrake {
public:
    void log(const std::string& text);

private:
    std::mutex mLock;
    std::chrono::steady_clock::time_point mLast{};
    bool mWritten = false;
    uint64_t mHeld = 0;
};

// "<system description> (os error N)".
std::string os_error_text(int err);

// A running cue server: its receiving threads in creation order and their
// stop flag. Destroying it stops and joins the threads.
struct CueServer {
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    ~CueServer();
};

// Cue-server settings kept with the handle, and the server while it runs;
// freeing the handle stops the server.
struct CueState {
    std::unique_ptr<CueServer> server;
    uint16_t port = 0;
    bool loopback = true;
};

}  // namespace corvantine_osc

struct CvOsc {
    void* ctx = nullptr;
    cv_osc_emit_fn emit = nullptr;
    // Shared with cue threads, which may outlive a reconfiguration.
    std::shared_ptr<std::atomic<bool>> forward = std::make_shared<std::atomic<bool>>(false);
    // Bound to loopback: nothing from another host reaches them.
    int fd4 = -1;
    int fd6 = -1;
    // On the wildcard address, opened by the first datagram to another
    // host (a loopback socket cannot send there); -1 until then.
    std::atomic<int> wide4{-1};
    std::atomic<int> wide6{-1};
    std::mutex wideMutex;
    std::mutex cueMutex;
    corvantine_osc::CueState cue;
    cv_osc_admit_fn cueAdmit = nullptr;
    void* cueAdmitCtx = nullptr;
};
