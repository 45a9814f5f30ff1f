// Which network senders may command the server: loopback always, and the
// networks named by --allow. Asked once per datagram or connection, on the
// receiving thread and before a byte of it is read as OSC.
//
// A refused sender is told once why, with a short "/fail", and then not
// again for kRefusalQuietSeconds: the sender's address is only what its
// datagram claims, so an answer to every refused datagram would let anyone
// aim the server's replies at a third host.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/HostAddresses.h"

// One --allow entry: an IPv4 network is kept as its IPv4-mapped IPv6 form,
// so that one comparison serves both families.
struct SenderNetwork {
    std::array<uint8_t, 16> address{};
    int prefix = 128;
};

// Empty when `text` is "ADDR" or "ADDR/PREFIX" (IPv4 or IPv6, numeric), with
// the network in `out`; else what is wrong with it.
std::string parseSenderNetwork(const std::string& text, SenderNetwork& out);

// How a transport knows its sender's address.
enum class SenderClaim {
    // As each datagram claims it. The system drops a datagram from outside
    // that claims a loopback address, or one of this host's IPv4 addresses,
    // but another host on the link can claim one of its IPv6 addresses.
    Datagram,
    // As a completed handshake proved it: the other end received this
    // host's answer there.
    Connection,
};

// Loopback, or one of this machine's own interface addresses (over
// datagrams only its IPv4 ones, above): a sender on this host, whichever of
// its addresses it sends from.
bool isThisHost(const std::string& ip, SenderClaim claim);

class SenderAllowList {
public:
    static constexpr int kRefusalQuietSeconds = 5;
    // Senders remembered as recently told; when every entry is recent, a
    // new refused sender gets no answer at all.
    static constexpr size_t kRememberedSenders = 256;

    // `boundBeyondLoopback` only chooses the refusal's words: a server
    // bound to loopback is not reached from elsewhere in the first place.
    SenderAllowList(std::vector<SenderNetwork> allowed, bool boundBeyondLoopback);
    // Logs what was refused since the last line.
    ~SenderAllowList();
    SenderAllowList(const SenderAllowList&) = delete;
    SenderAllowList& operator=(const SenderAllowList&) = delete;

    // `ip` as the receiving socket reports it (dotted decimal or RFC 5952).
    // This host (isThisHost) is always admitted; a text that is no address
    // is not.
    bool admits(const std::string& ip, SenderClaim claim = SenderClaim::Datagram) const;
    // The refusal to send to this sender now: one OSC "/fail" message, or
    // nothing when it was told within the quiet time. The log hears of it
    // at the same pace ("[osc] refused 10.0.0.5 (UDP): not in --allow",
    // later with how many more were refused since that line); `via` names
    // the door it knocked at.
    std::vector<uint8_t> refusalFor(const std::string& ip, const char* via = "UDP");
    // The reason the "/fail" gives.
    std::string reason() const;

    // The I/O library's admission check (cv_osc_admit_fn) made for one door.
    int32_t admit(const uint8_t* ip, uint32_t ipLen, SenderClaim claim, const char* via, uint8_t* reply,
                  uint32_t replyCap, uint32_t* replyLen);

private:
    using Clock = std::chrono::steady_clock;
    struct Told {
        std::string ip;
        Clock::time_point at;
        const char* via;
        uint64_t held = 0;  // refused since the last line
    };
    std::string line(const Told& t) const;

    const std::vector<SenderNetwork> mAllowed;
    const bool mBoundBeyondLoopback;
    std::mutex mMutex;
    std::vector<Told> mTold;
    // Refused while every remembered sender was recent: neither told nor named.
    uint64_t mUnnamed = 0;
    Clock::time_point mUnnamedSince{};
};

// True for a numeric address only this machine can reach (127.0.0.0/8,
// ::1, and their IPv4-mapped forms).
bool isLoopbackSender(const std::string& ip);
// Whether a -B address lets other hosts in: every address but a loopback
// one or "localhost" (empty is every interface).
bool bindsBeyondLoopback(const std::string& bindAddress);
// True for addresses that only this machine can reach.
bool isLoopbackAddress(const std::string& address);
