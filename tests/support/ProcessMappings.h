#pragma once

// A process's memory mappings as /proc/PID/smaps tells them, for tests that
// judge where memory lies: each mapping's range and file, its resident bytes
// and whether it may take huge pages.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The bytes of [inFrom, inFrom + inBytes) of a process whose pages are in
// memory (or swapped out), as its page map tells them page by page; a
// partial page counts whole. 0 where the map cannot be read.
inline size_t residentBytesIn(pid_t inPid, uintptr_t inFrom, size_t inBytes)
{
    const int fd = ::open(("/proc/" + std::to_string(inPid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    size_t resident = 0;
    for (uintptr_t at = inFrom & ~(page - 1); at < inFrom + inBytes; at += page) {
        uint64_t entry = 0;
        if (::pread(fd, &entry, sizeof entry, off_t(at / page * sizeof entry)) != off_t(sizeof entry))
            break;
        if (entry & (uint64_t(3) << 62))
            resident += page;
    }
    ::close(fd);
    return resident;
}

// Where a static object of a program lies in a process that runs it: the
// symbol's value in the program's table (nm), moved by the load base (its
// first mapping) when the program is position independent. 0 where the
// symbol or the program's mapping is not found.
inline uintptr_t staticObjectIn(pid_t inPid, const std::string& inProgram, const std::string& inSymbol)
{
    char real[4096];
    if (!::realpath(inProgram.c_str(), real))
        return 0;
    uintptr_t value = 0;
    if (FILE* nm = ::popen(("nm --defined-only '" + std::string(real) + "'").c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, nm)) {
            unsigned long v = 0;
            char kind = 0, name[400] = {};
            if (std::sscanf(line, "%lx %c %399s", &v, &kind, name) == 3 && inSymbol == name)
                value = v;
        }
        ::pclose(nm);
    }
    unsigned char header[18] = {};
    if (FILE* f = std::fopen(real, "rb")) {
        if (std::fread(header, 1, sizeof header, f) != sizeof header)
            header[16] = 0;
        std::fclose(f);
    }
    if (value == 0)
        return 0;
    if (header[16] != 3) // ET_DYN: position independent
        return value;
    for (const Mapping& m : mappingsOf(inPid))
        if (m.path == real)
            return m.from + value;
    return 0;
}

} // namespace process_mappings
