// What the server may send a UDP sender that is not on this host before the
// sender has shown that it receives at its address. A datagram's source
// address is only what the datagram claims: any host on the link (and with
// "--allow 0.0.0.0/0" any host anywhere) can put an allowed address on a
// 28-byte "/b_getn" and have the server aim 64 KB replies at whoever owns
// it. So, as QUIC does before an address is validated, such a sender is
// sent at most kFactor times the bytes it sent (on the wire, headers
// counted), and a reply beyond that is held back with a short "/fail" that
// says so and carries the number that proves the address: a "/sync" with
// that number, sent from the same address and port, shows that the sender
// receives there, and from then on it is sent everything. The number is a
// keyed hash of the address and port with a key of this process's, so no
// one who does not receive there can know it. Loopback and this host's own
// addresses are never held back (isThisHost).
//
// received() runs on the receiving threads, mayCarry() on the gateway; one
// mutex keeps the table. The table is bounded: past kSenders the least
// recently heard unproven sender is forgotten (its credit with it), and past
// kProven the least recently heard proven one, which then proves itself
// again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class UdpReplyBudget {
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = Clock::time_point (*)();

    static constexpr uint64_t kFactor = 3;
    static constexpr size_t kSenders = 1024;
    static constexpr size_t kProven = 256;
    // A notice the credit does not cover still goes, once in this time per
    // sender, so that a client is told why its reply did not come.
    static constexpr auto kNoticeQuiet = std::chrono::seconds(5);

    explicit UdpReplyBudget(NowFn now = &Clock::now);

    // A datagram of `size` bytes came from (ip, port), admitted: its credit
    // grows, and a "/sync" carrying the address's number proves it.
    void received(const std::string& ip, int port, const uint8_t* osc, uint32_t size);
    // Whether a datagram of `size` bytes may go to (ip, port) now. When it
    // may not, `notice` gets the "/fail" to send in its place, or nothing
    // when the sender was told within kNoticeQuiet and its credit does not
    // cover another notice.
    bool mayCarry(const std::string& ip, int port, const uint8_t* osc, uint32_t size, std::vector<uint8_t>* notice);

    // The number a "/sync" from (ip, port) proves the address with.
    int32_t proofOf(const std::string& ip, int port) const;
    bool proven(const std::string& ip, int port);

    // What a datagram of `size` bytes of payload costs on the wire to or
    // from `ip`: IPv4's and UDP's headers (IPv6's for an IPv6 address).
    static uint64_t wireBytes(const std::string& ip, uint32_t size);

private:
    struct Sender {
        uint64_t credit = 0;  // bytes it may still be sent
        Clock::time_point toldAt{};
        bool told = false;
        std::list<std::string>::iterator order;
    };

    // Under the mutex.
    Sender& senderOf(const std::string& key);
    bool isProven(const std::string& key);
    void prove(const std::string& key);
    std::vector<uint8_t> noticeFor(const std::string& ip, int port, const uint8_t* osc, uint32_t size) const;

    const NowFn mNow;
    std::array<uint64_t, 2> mKey{};
    std::mutex mMutex;
    std::unordered_map<std::string, Sender> mSenders;
    std::list<std::string> mSenderOrder;  // most recently heard first
    std::unordered_map<std::string, std::list<std::string>::iterator> mProven;
    std::list<std::string> mProvenOrder;
};
