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
