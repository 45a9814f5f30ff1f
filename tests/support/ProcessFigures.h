#pragma once

// What another process holds, read from /proc: its resident memory and its
// open descriptors, the event descriptors among them. For tests that look
// for what a server leaks per event, and print the figures.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace e2e {

struct ProcessFigures {
    long rssKb = -1;
    int descriptors = -1;
    int eventDescriptors = -1;
};

inline ProcessFigures processFigures(pid_t pid) {
    ProcessFigures f;
    const std::string base = "/proc/" + std::to_string(pid);
    if (FILE* status = std::fopen((base + "/status").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::strncmp(line, "VmRSS:", 6) == 0) f.rssKb = std::atol(line + 6);
        std::fclose(status);
    }
    if (DIR* d = opendir((base + "/fd").c_str())) {
        f.descriptors = f.eventDescriptors = 0;
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ++f.descriptors;
            char target[128];
            const ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strcmp(target, "anon_inode:[eventfd]") == 0) ++f.eventDescriptors;
        }
        closedir(d);
    }
    return f;
}

}  // namespace e2e
