// This machine's own addresses: what the numeric forms parse to, and a list
// that follows the interfaces as they change, seen in a network namespace
// of the test's own.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Eventually.h"
#include "transport/HostAddresses.h"

using namespace std::chrono_literals;

namespace host_addresses_test {

namespace {

HostAddress parsed(const std::string& text) {
    HostAddress a{};
    EXPECT_TRUE(parseHostAddress(text, a)) << text;
    return a;
}

}  // namespace

TEST(HostAddresses, BothFormsOfAnIpv4AddressAreOneAddress) {
    EXPECT_EQ(parsed("10.77.0.1"), parsed("::ffff:10.77.0.1"));
    EXPECT_TRUE(isMappedIpv4(parsed("10.77.0.1")));
    EXPECT_FALSE(isMappedIpv4(parsed("fd00::1")));
    for (const char* loop : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"})
        EXPECT_TRUE(isLoopbackHostAddress(parsed(loop))) << loop;
    for (const char* other : {"10.0.0.1", "::", "::2", "::127.0.0.1", "128.0.0.1"})
        EXPECT_FALSE(isLoopbackHostAddress(parsed(other))) << other;
    HostAddress a{};
    // Texts with a NUL inside stay std::string: as a char pointer they would
    // end at the NUL and read as the valid address before it.
    const std::string kNo[] = {"", "localhost", "10.0.0.1:80", "[::1]", "1.2.3",
                               std::string("10.0.0.1\0x", 10), std::string("10.0.0.1\0", 9)};
    for (const std::string& no : kNo) EXPECT_FALSE(parseHostAddress(no, a)) << no;
}

TEST(HostAddresses, TheListFollowsTheInterfacesAsTheyChange) {
    // In a thread of its own, moved to a network namespace of its own, so
    // that the rest of the program keeps the machine's.
    std::string skip, failure;
    std::thread inside([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skip = "no network namespaces here";
            return;
        }
        if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
            skip = "ip link set lo up failed";
            return;
        }
        HostAddresses own;
        if (!own.isOwn(parsed("127.0.0.1")) || !own.isOwn(parsed("::1"))) failure += "loopback is not listed; ";
        if (own.isOwn(parsed("10.99.0.1"))) failure += "10.99.0.1 listed before it was added; ";
        if (std::system("ip addr add 10.99.0.1/32 dev lo && ip addr add fd99::1/128 dev lo") != 0) {
            skip = "ip addr add failed";
            return;
        }
        if (!e2e::eventually([&] { return own.isOwn(parsed("10.99.0.1")) && own.isOwn(parsed("fd99::1")); }, 10s))
            failure += "the added addresses were never listed; ";
        if (!own.isOwn(parsed("::ffff:10.99.0.1"))) failure += "the mapped form is not; ";
        if (std::system("ip addr del 10.99.0.1/32 dev lo") != 0) {
            skip = "ip addr del failed";
            return;
        }
        if (!e2e::eventually([&] { return !own.isOwn(parsed("10.99.0.1")); }, 10s))
            failure += "the removed address stayed listed; ";
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(failure, "");
}

}  // namespace host_addresses_test
