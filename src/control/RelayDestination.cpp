#include "control/RelayDestination.h"

#include <algorithm>
#include <string>

#include "transport/HostAddresses.h"

namespace relay_destination_file {
namespace {

constexpr char kReachesHost[] = "relays for other hosts may not reach this host: ";

bool unspecified(const HostAddress& a) {
    const bool zero6 = std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
    return zero6 || (isMappedIpv4(a) && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
}

// A group reaches every member on the link, this host's sockets included
// (an IPv4 socket on the wildcard address takes every group the host has
// joined); the limited broadcast reaches this host too. A subnet's own
// broadcast address the system refuses by itself: the relay's sockets do
// not ask to broadcast.
const char* groupKind(const HostAddress& a) {
    if (isMappedIpv4(a)) {
        if ((a[12] & 0xf0) == 0xe0) return "a group address";
        if (a[12] == 255 && a[13] == 255 && a[14] == 255 && a[15] == 255) return "a broadcast address";
        return nullptr;
    }
    return a[0] == 0xff ? "a group address" : nullptr;
}

// The IPv4 address of an IPv4-compatible one (::a.b.c.d, the first 96
// bits zero, :: and ::1 aside), which the system may carry through a tunnel
// to that IPv4 address, loopback included; empty for any other.
std::string compatibleIpv4(const HostAddress& a) {
    if (!std::all_of(a.begin(), a.begin() + 12, [](uint8_t b) { return b == 0; })) return {};
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1) return {};
    return std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
           std::to_string(a[15]);
}

}  // namespace
}  // namespace relay_destination_file

std::string relayAddressRefusal(const std::string& numeric, const HostAddresses& own) {
    using namespace relay_destination_file;
    HostAddress a{};
    if (!parseHostAddress(numeric, a)) return "the relay's destination is not an address";
    if (isLoopbackHostAddress(a)) return kReachesHost + numeric + " is a loopback address";
    if (unspecified(a)) return kReachesHost + numeric + " stands for this host";
    if (const std::string embedded = compatibleIpv4(a); !embedded.empty())
        return kReachesHost + numeric + " is an IPv4-compatible address, which a tunnel takes to " + embedded;
    if (const char* kind = groupKind(a)) return kReachesHost + numeric + " is " + kind;
    if (own.isOwn(a)) return kReachesHost + numeric + " is one of its addresses";
    return {};
}

std::string relayPortRefusal(int port, const std::vector<int>& ownPorts) {
    if (std::find(ownPorts.begin(), ownPorts.end(), port) == ownPorts.end()) return {};
    return "relays for other hosts may not reach this server's ports: " + std::to_string(port) + " is one";
}
