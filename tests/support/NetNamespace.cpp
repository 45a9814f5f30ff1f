/*
 * Builds network namespaces and veth pairs for tests by running `ip` through the shell, and moves
 * the calling thread between namespaces with unshare and setns. The free functions act on the
 * current namespace and return an empty string on success, else the reason; VethPair joins two
 * named namespaces and keeps a failure in mError. Both builders finish in linksRun, so success
 * means that both ends were seen running. A switch affects the calling thread and what it starts
 * afterwards, while sockets already open stay in their old namespace.
 */
#include "NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Eventually.h"

namespace e2e {

namespace {
// Zero only when the command ran and succeeded; its output is dropped, so callers cannot tell why
// it failed.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// True once `ip` shows the link running. A veth end runs only when the
// kernel's link watch has handled its carrier, up to a second after "up";
// Link skips an interface that does not run yet and looks again only 5 s
// later, so a server started before then meets nobody on it until that scan.
bool linkRuns(const std::string& ipArgs, const std::string& device) {
    // ipArgs is pasted in directly and so must be empty or end with a space, as in "-n cvA123 ".
    FILE* f = ::popen(("ip " + ipArgs + "-o link show dev " + device + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) return false;
    char line[1024] = {};
    // With -o a link takes a single line, so one read is enough. " state UP " is the operational
    // state; the UP among the flags only says that the link was enabled.
    const bool up = std::fgets(line, sizeof line, f) != nullptr && std::strstr(line, " state UP ") != nullptr;
    ::pclose(f);
    return up;
}

bool linksRun(const std::string& ipArgsA, const std::string& deviceA, const std::string& ipArgsB,
              const std::string& deviceB) {
    // A veth end has carrier only while its peer is up too, so both must be set up before this
    // wait.
    return eventually([&] { return linkRuns(ipArgsA, deviceA) && linkRuns(ipArgsB, deviceB); },
                      std::chrono::seconds(5), std::chrono::milliseconds(10));
}
}  // namespace

std::string enterPrivateNetwork() {
    // No handle on the old namespace is kept here, so the thread cannot return as VethPair::leave
    // does.
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) not permitted: ") + std::strerror(errno);
    // A new namespace starts with its loopback interface down.
    if (sh("ip link set lo up") != 0) return "ip link set lo up failed";
    return {};
}

std::string addVethHere(const std::string& addressA, const std::string& addressB) {
    // The names are fixed, so a second call in the same namespace fails. An empty address leaves
    // that end without one.
    bool ok = sh("ip link add cvh0 type veth peer name cvh1") == 0;
    if (ok && !addressA.empty()) ok = sh("ip addr add " + addressA + "/24 dev cvh0") == 0;
    if (ok && !addressB.empty()) ok = sh("ip addr add " + addressB + "/24 dev cvh1") == 0;
    ok = ok && sh("ip link set cvh0 up") == 0 && sh("ip link set cvh1 up") == 0 && linksRun("", "cvh0", "", "cvh1");
    return ok ? "" : "could not add a running veth pair with " + addressA + " " + addressB;
}

VethPair::VethPair() {
    // The pid keeps test processes apart, but two pairs alive in one process would collide.
    const std::string tag = std::to_string(getpid());
    mA = "cvA" + tag;
    mB = "cvB" + tag;
    // Opened before any enter, as the way back for leave().
    mHome = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string va = "cva" + tag, vb = "cvb" + tag;
    // Stops at the first failing step; the destructor deletes whatever was built. `nodad` skips
    // duplicate address detection, which would otherwise hold the IPv6 addresses back for a while.
    const bool ok = sh("ip netns add " + mA) == 0 && sh("ip netns add " + mB) == 0 &&
                    sh("ip link add " + va + " netns " + mA + " type veth peer name " + vb + " netns " + mB) == 0 &&
                    sh("ip -n " + mA + " addr add " + addressA() + "/24 dev " + va) == 0 &&
                    sh("ip -n " + mB + " addr add " + addressB() + "/24 dev " + vb) == 0 &&
                    sh("ip -n " + mA + " addr add " + addressA6() + "/64 dev " + va + " nodad") == 0 &&
                    sh("ip -n " + mB + " addr add " + addressB6() + "/64 dev " + vb + " nodad") == 0 &&
                    sh("ip -n " + mA + " link set lo up") == 0 && sh("ip -n " + mB + " link set lo up") == 0 &&
                    // Link-local addresses usable as soon as the link is up.
                    sh("ip netns exec " + mA + " sysctl -qw net.ipv6.conf." + va + ".accept_dad=0") == 0 &&
                    sh("ip netns exec " + mB + " sysctl -qw net.ipv6.conf." + vb + ".accept_dad=0") == 0 &&
                    sh("ip -n " + mA + " link set " + va + " up") == 0 &&
                    sh("ip -n " + mB + " link set " + vb + " up") == 0 &&
                    linksRun("-n " + mA + " ", va, "-n " + mB + " ", vb);
    if (!ok || mHome < 0) mError = "could not build two namespaces with a running veth pair (ip netns)";
    mLinkB = vb;
}

VethPair::~VethPair() {
    // Leaves first, because a namespace lives on while a thread is in it, even after its name is
    // deleted.
    leave();
    sh("ip netns del " + mA);
    sh("ip netns del " + mB);
    if (mHome >= 0) close(mHome);
}

bool VethPair::enter(const std::string& name) {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    // The thread itself now holds the namespace, so the descriptor is no longer needed.
    close(fd);
    return ok;
}

bool VethPair::enterA() { return enter(mA); }
bool VethPair::ipInA(const std::string& args) const { return sh("ip -n " + mA + " " + args) == 0; }

std::string VethPair::linkLocalB() const {
    FILE* f = ::popen(("ip -n " + mB + " -6 -o addr show dev " + mLinkB + " scope link 2>/dev/null").c_str(), "r");
    if (f == nullptr) return {};
    char line[512] = {};
    std::string out;
    if (std::fgets(line, sizeof line, f) != nullptr) {
        const std::string l = line;
        const size_t at = l.find("inet6 ");
        const size_t slash = at == std::string::npos ? std::string::npos : l.find('/', at);
        // "inet6 fe80::1/64" on cvb123 gives "fe80::1%cvb123"; a link-local address needs the
        // interface to be unambiguous. Without a match the result stays empty.
        if (slash != std::string::npos) out = l.substr(at + 6, slash - at - 6) + "%" + mLinkB;
    }
    ::pclose(f);
    return out;
}
bool VethPair::enterB() { return enter(mB); }
bool VethPair::leave() { return mHome >= 0 && setns(mHome, CLONE_NEWNET) == 0; }

}  // namespace e2e
