// This machine's own interface addresses, for the questions "is this sender
// this host?" and "would this datagram come back to this host?". Read at
// start and again whenever the system says an address came or went (a
// route netlink socket, read on a thread of its own that sleeps until then:
// an idle server is never woken for it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An address in its 16-byte form, IPv4 as IPv4-mapped IPv6: one comparison
// serves both families.
using HostAddress = std::array<uint8_t, 16>;

// False for anything that is not a numeric IPv4 or IPv6 address (host
// names included: no resolver is asked).
bool parseHostAddress(const std::string& text, HostAddress& out);
bool isMappedIpv4(const HostAddress& a);
// 127.0.0.0/8, ::1 and the mapped 127.0.0.0/8.
bool isLoopbackHostAddress(const HostAddress& a);

class HostAddresses {
public:
    // The process's one watcher, started on first use in the network
    // namespace of the thread that asks first.
    static HostAddresses& shared();

    HostAddresses();
    // A fixed list instead of the system's, never read again: for a test
    // that needs this host to have an address it may not have.
    explicit HostAddresses(std::vector<HostAddress> fixed);
    ~HostAddresses();
    HostAddresses(const HostAddresses&) = delete;
    HostAddresses& operator=(const HostAddresses&) = delete;

    // One of this machine's interface addresses, loopback ones included.
    bool isOwn(const HostAddress& a) const;
    // How many times the list has been read; a reader that waits for a
    // change the system made sees it grow. Any thread.
    uint64_t reads() const { return mReads.load(std::memory_order_acquire); }

private:
    void readNow();
    void watch();

    mutable std::mutex mMutex;
    std::vector<HostAddress> mOwn;
    std::atomic<uint64_t> mReads{0};
    int mNetlink = -1;
    int mWake = -1;
    std::thread mWatcher;
};
