// Link's interface scan, replaced by the host's own: found on the include
// path before the library's copy, so Link announces itself only on the
// addresses the host allows (loopback only, when the session asks for it).
#pragma once

#include <ableton/platforms/asio/AsioWrapper.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace corvantine::linkhost {

// Process-wide: the Link session sets it while Link is disabled; the next
// scan (the one made at enable) reads it.
inline std::atomic<bool>& loopbackOnly() {
    static std::atomic<bool> flag{false};
    return flag;
}

struct IfAddrEntry {
    std::string name;
    unsigned flags = 0;  // IFF_* of the interface
    ::asio::ip::address address;
};

// IPv4 127.x.x.x or IPv6 ::1.
bool isLoopbackAddress(const ::asio::ip::address& a);

// The addresses Link may use, sorted and without duplicates.
std::vector<::asio::ip::address> filterLinkAddresses(const std::vector<IfAddrEntry>& entries, bool loopbackOnly);

// The host's interface addresses as getifaddrs lists them (IPv4 and IPv6).
std::vector<IfAddrEntry> listInterfaceAddresses();

}  // namespace corvantine::linkhost

namespace ableton::platforms::posix {

struct ScanIpIfAddrs {
    std::vector<::asio::ip::address> operator()() {
        return corvantine::linkhost::filterLinkAddresses(corvantine::linkhost::listInterfaceAddresses(),
                                                         corvantine::linkhost::loopbackOnly().load());
    }
};

}  // namespace ableton::platforms::posix
