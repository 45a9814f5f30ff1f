// Small pieces several end-to-end files need alike: the wall clock as an OSC
// time tag, a timed bundle around one message, a wait for rendered blocks, a file of the source tree,
// the server's shared-memory segment on disk, a process's peak memory, why
// Link tests skip under emulation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OscTestCodec.h"

namespace e2e {

// Now as NTP seconds (the epoch of OSC time tags is 1900).
inline double ntpNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + 2208988800.0 + double(ts.tv_nsec) * 1e-9;
}

// "#bundle" with this time tag (1: at once) and these elements.
inline std::string bundleOf(uint64_t timeTag, const std::vector<std::string>& elements) {
    std::string b("#bundle\0", 8);
    b += osc_test::word(uint32_t(timeTag >> 32));
    b += osc_test::word(uint32_t(timeTag));
    for (const std::string& e : elements) {
        b += osc_test::word(uint32_t(e.size()));
        b += e;
    }
    return b;
}

// An OSC time tag of NTP seconds: whole seconds above, the fraction below.
inline uint64_t ntpTag(double ntp) {
    const uint64_t secs = uint64_t(ntp);
    return secs << 32 | uint64_t((ntp - double(secs)) * 4294967296.0);
}

// "#bundle" with an NTP time tag and one element.
inline std::string timedBundle(double ntp, const std::string& element) { return bundleOf(ntpTag(ntp), {element}); }

// A "/sync" that the server answers once it has rendered `seconds` of sound
// from now: in a bundle time-tagged that far ahead, only the block of that
// time takes it. A test that needs some blocks rendered waits for this
// answer, not for a sleep that bets on how much a loaded machine renders.
inline std::string syncAfter(double seconds, int32_t id = 0) {
    return timedBundle(ntpNow() + seconds, osc_test::Msg("/sync").i(id).bytes());
}

#ifdef CORV_SOURCE_DIR
// A file of the source tree, whole; empty when it cannot be read.
inline std::string sourceFile(const std::string& rel) {
    std::ifstream in(std::string(CORV_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
#endif

// The string literals of a source that are host addresses: "/family/name"
// for the host families, ending in a letter, digit, '_' or '.'. Matched by
// hand: std::regex's inlined code draws GCC 12's false -Wmaybe-uninitialized
// under the sanitizers.
inline std::vector<std::string> quotedAddresses(const std::string& text) {
    const auto inName = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '.' || c == '-';
    };
    std::vector<std::string> found;
    for (size_t q = text.find('"'); q != std::string::npos;) {
        size_t next = q + 1;
        for (const char* family : {"/corvantine/", "/clock/", "/midi/", "/gamepad/", "/osc/"}) {
            const size_t start = q + 1, head = std::strlen(family);
            if (text.compare(start, head, family) != 0) continue;
            size_t end = start + head;
            while (end < text.size() && inName(text[end])) ++end;
            const char last = text[end - 1];
            if (end > start + head && end < text.size() && text[end] == '"' && last != '/' && last != '-') {
                found.push_back(text.substr(start, end - start));
                next = end + 1;
            }
            break;
        }
        q = text.find('"', next);
    }
    return found;
}

// Peak resident memory of a process, in kB; -1 when it cannot be read.
inline long peakResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Whether anything is at the path of the shared-memory segment of the server
// on `port`.
inline bool segmentExists(int port) {
    struct stat st {};
    return stat(("/dev/shm/Corvantine_" + std::to_string(port)).c_str(), &st) == 0;
}

// Link peers find each other by multicast, and qemu's user-mode emulation
// refuses the socket option that picks the multicast interface.
inline constexpr const char* kNoDiscoveryUnderEmulation =
    "Link discovery needs IP_MULTICAST_IF, which qemu rejects";

}  // namespace e2e
