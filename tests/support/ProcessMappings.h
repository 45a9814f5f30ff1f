#pragma once

// A process's memory mappings as /proc/PID/smaps tells them, for tests that
// judge where memory lies: each mapping's range and file, its resident bytes
// and whether it may take huge pages.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestLane.h"

namespace process_mappings {

struct Mapping {
    uintptr_t from = 0, to = 0;
    std::string path; // the file mapped, empty for anonymous memory
    size_t resident = 0;
    bool hugeEligible = false;
    size_t bytes() const { return size_t(to - from); }
    bool holds(const void* inAddress) const
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(inAddress);
        return at >= from && at < to;
    }
};

// Every mapping of the process (0: this one), in address order; empty where
// its smaps cannot be read.
inline std::vector<Mapping> mappingsOf(pid_t inPid = 0)
{
    std::vector<Mapping> all;
    const std::string path = inPid ? "/proc/" + std::to_string(inPid) + "/smaps" : "/proc/self/smaps";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return all;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long from = 0, to = 0;
        const char* dash = std::strchr(line, '-');
        const char* space = std::strchr(line, ' ');
        if (dash && space && dash < space && std::sscanf(line, "%lx-%lx ", &from, &to) == 2) {
            Mapping m;
            m.from = from;
            m.to = to;
            // The path is the sixth field and may hold spaces.
            const char* at = line;
            for (int field = 0; field < 5 && at; ++field) {
                at = std::strchr(at, ' ');
                while (at && *at == ' ')
                    ++at;
            }
            if (at) {
                m.path = at;
                while (!m.path.empty() && (m.path.back() == '\n' || m.path.back() == ' '))
                    m.path.pop_back();
            }
            all.push_back(std::move(m));
            continue;
        }
        if (all.empty())
            continue;
        unsigned long kb = 0;
        int eligible = 0;
        if (std::sscanf(line, "Rss: %lu kB", &kb) == 1)
            all.back().resident = kb * 1024;
        else if (std::sscanf(line, "THPeligible: %d", &eligible) == 1)
            all.back().hugeEligible = eligible != 0;
    }
    std::fclose(f);
    return all;
}

// The mapping of this process that holds inAddress; a default one (from and
// to 0) where none does.
inline Mapping mappingHolding(const void* inAddress)
{
    for (const Mapping& m : mappingsOf())
        if (m.holds(inAddress))
            return m;
    return Mapping{};
}

// Whether this kernel gives huge pages to a mapping that asks for them.
// qemu's user-mode emulator takes a program's madvise and drops it, so an
// emulated program never asks.
inline bool hugePagesOnRequest()
{
    if (e2e::emulated())
        return false;
    FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (!f)
        return false;
    char text[128] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    return read && std::strstr(text, "[never]") == nullptr;
}

} // namespace process_mappings
