// The addresses the host lets Link announce itself on, from fake interface
// lists: running interfaces only, IPv6 link-local only beside IPv4 on the
// same interface, and nothing but IPv4 loopback in loopback-only mode.

#include <gtest/gtest.h>
#include <net/if.h>

#include <ableton/platforms/posix/ScanIpIfAddrs.hpp>

namespace link_interface_scan_test {

namespace {

using corvantine::linkhost::filterLinkAddresses;
using corvantine::linkhost::IfAddrEntry;

// Runs the address filter on made-up interface lists and compares the resulting texts, order
// included, so no case depends on the machine's real interfaces. A test entry needs both flags to
// count as running.
constexpr unsigned kRun = IFF_UP | IFF_RUNNING;

// make_address throws on text that is not an address, so a typo here fails loudly.
IfAddrEntry e(const char* name, unsigned flags, const char* addr) {
    return {name, flags, ::asio::ip::make_address(addr)};
}

std::vector<std::string> texts(const std::vector<::asio::ip::address>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
}

// One host with each kind of address, used by the first two cases to show what the loopback switch
// alone changes.
const std::vector<IfAddrEntry> kHost = {
    e("lo", kRun | IFF_LOOPBACK, "127.0.0.1"), e("lo", kRun | IFF_LOOPBACK, "::1"),
    e("eth0", kRun, "192.168.1.5"),           e("eth0", kRun, "fe80::1"),
};

struct Case {
    const char* what;
    std::vector<IfAddrEntry> entries;
    bool loopbackOnly;
    std::vector<std::string> expected;
};

TEST(LinkInterfaceScan, KeepsWhatTheVisibilityAllows) {
    const std::vector<Case> cases = {
        {"network wide: IPv4 and link-local IPv6, never ::1", kHost, false, {"127.0.0.1", "192.168.1.5", "fe80::1"}},
        {"loopback only", kHost, true, {"127.0.0.1"}},
        {"loopback only without a running loopback", {e("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1"), e("eth0", kRun, "10.0.0.2")}, true, {}},
        {"interfaces that are up but not running are skipped", {e("eth1", IFF_UP, "10.1.0.1"), e("eth0", kRun, "10.0.0.2")}, false, {"10.0.0.2"}},
        {"link-local IPv6 needs IPv4 on the same interface", {e("wl0", kRun, "fe80::2"), e("eth0", kRun, "10.0.0.2")}, false, {"10.0.0.2"}},
        {"global IPv6 is never used", {e("eth0", kRun, "10.0.0.2"), e("eth0", kRun, "2001:db8::5")}, false, {"10.0.0.2"}},
        {"other loopback addresses stay", {e("lo", kRun, "127.0.0.2"), e("lo", kRun, "127.0.0.1"), e("eth0", kRun, "10.0.0.2")}, true, {"127.0.0.1", "127.0.0.2"}},
        {"sorted, duplicates removed", {e("b", kRun, "10.0.0.9"), e("a", kRun, "10.0.0.3"), e("c", kRun, "10.0.0.9")}, false, {"10.0.0.3", "10.0.0.9"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(filterLinkAddresses(c.entries, c.loopbackOnly)), c.expected) << c.what;
}

}  // namespace

}  // namespace link_interface_scan_test
