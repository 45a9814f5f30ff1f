/*
 * Reads the machine's interface addresses through getifaddrs and reduces them to those Link may
 * announce itself on. listInterfaceAddresses copies the system's linked list into plain entries,
 * and filterLinkAddresses then works on such entries without any system call, so its result
 * depends on its arguments alone. Neither function keeps state between calls.
 */
#include <ableton/platforms/posix/ScanIpIfAddrs.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace corvantine::linkhost {

namespace {

bool isRunning(const IfAddrEntry& e) { return (e.flags & IFF_RUNNING) != 0; }

}  // namespace

bool isLoopbackAddress(const ::asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127u;
    return a.is_v6() && a.to_v6().is_loopback();
}

std::vector<::asio::ip::address> filterLinkAddresses(const std::vector<IfAddrEntry>& entries, bool loopbackOnly) {
    std::vector<::asio::ip::address> out;
    for (const IfAddrEntry& e : entries) {
        if (!isRunning(e)) continue;
        if (e.address.is_v4()) {
            out.push_back(e.address);
            continue;
        }
        if (!e.address.is_v6()) continue;
        const ::asio::ip::address_v6 v6 = e.address.to_v6();
        // ::1 is not link-local and stops here, so a loopback-only result holds nothing but IPv4
        // addresses.
        if (!v6.is_link_local() || v6.is_loopback()) continue;
        // An IPv6 link-local address counts only on an interface that also
        // carries IPv4, where Link's gateways live.
        const bool hasV4 = std::any_of(entries.begin(), entries.end(), [&](const IfAddrEntry& o) {
            return isRunning(o) && o.address.is_v4() && o.name == e.name;
        });
        if (hasV4) out.push_back(e.address);
    }
    if (loopbackOnly)
        out.erase(std::remove_if(out.begin(), out.end(), [](const auto& a) { return !isLoopbackAddress(a); }),
                  out.end());
    // std::unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<IfAddrEntry> listInterfaceAddresses() {
    std::vector<IfAddrEntry> out;
    ifaddrs* list = nullptr;
    // On failure no list was allocated, so there is nothing to free.
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (!i->ifa_addr) continue;
        IfAddrEntry e;
        e.name = i->ifa_name ? i->ifa_name : "";
        e.flags = i->ifa_flags;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // s_addr is in network byte order, while address_v4 takes a host-order integer.
            e.address = ::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            ::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            // The scope id keeps equal link-local addresses on two interfaces apart.
            e.address = ::asio::ip::address_v6(bytes, sin6->sin6_scope_id);
        } else {
            continue;
        }
        out.push_back(std::move(e));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace corvantine::linkhost
