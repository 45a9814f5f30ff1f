// Whether a thread of this process waits in the kernel (on a lock, a futex,
// a read) rather than runs or is ready to: the marker for "it has come as far
// as it can without us", where a thread has no other way to say so.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace e2e {

inline bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the parenthesised name, which may itself hold ") ".
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace e2e
