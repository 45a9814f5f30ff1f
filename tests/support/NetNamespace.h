#pragma once

// Private network namespaces for tests that run Link: Link multicasts on
// every interface that is up, and eth0 leads off the machine.

#include <string>

namespace e2e {

// Moves the calling thread (and every child it starts from now on) into a
// fresh network namespace with lo up. Empty on success, else why not.
std::string enterPrivateNetwork();

// A veth pair in the calling thread's namespace, both ends running, each end
// with its address when one is given: beside lo, a host with two or three
// interfaces, as a laptop with wired and Wi-Fi is. Empty on success.
std::string addVethHere(const std::string& addressA, const std::string& addressB = "");

// Two named namespaces joined by a running veth pair with 10.x and fd77::
// addresses (inside the namespaces only), each with lo up. Removed again by
// the destructor.
class VethPair {
public:
    VethPair();
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    const std::string& error() const { return mError; }
    std::string addressA() const { return "10.77.0.1"; }
    std::string addressB() const { return "10.77.0.2"; }
    // Each side has an IPv6 address on the link too, usable at once.
    std::string addressA6() const { return "fd77::1"; }
    std::string addressB6() const { return "fd77::2"; }
    // Side B's link-local address with its scope ("fe80::…%cvb123"), for a
    // socket made in B; empty when it has none.
    std::string linkLocalB() const;
    // Runs `ip` with these arguments inside side A (say "addr add ...").
    bool ipInA(const std::string& args) const;
    // Moves the calling thread into side A or B, or back where it started.
    bool enterA();
    bool enterB();
    bool leave();

private:
    bool enter(const std::string& name);
    std::string mA, mB, mError, mLinkB;
    int mHome = -1;
};

}  // namespace e2e

// Moves the test into a private network, or skips it with the reason.
#define CORV_ENTER_PRIVATE_NETWORK()                                         \
    do {                                                                     \
        static const std::string why_ = e2e::enterPrivateNetwork();          \
        if (!why_.empty()) GTEST_SKIP() << "Link tests skipped: " << why_;   \
    } while (0)
