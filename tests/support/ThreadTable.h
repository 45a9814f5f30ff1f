#pragma once

// The thread table of ARCHITECTURE.md against a running process: every
// thread the server has carries a name the table gives, and none but the
// main thread carries the program's own. A thread nobody names takes the
// name of the thread that made it, so an unnamed one shows as the program,
// or as one of ours that it is not.

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// Every quoted name of the table's name column, read from the document in
// the source tree it was built from.
inline std::set<std::string> documentedThreadNames(const std::string& architectureMd) {
    std::ifstream in(architectureMd);
    std::set<std::string> names;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) inSection = line == "## Threads";
        if (!inSection || line.rfind("| ", 0) != 0) continue;
        // | thread | name | runs |
        const size_t a = line.find('|', 1), b = a == std::string::npos ? a : line.find('|', a + 1);
        if (b == std::string::npos) continue;
        const std::string column = line.substr(a + 1, b - a - 1);
        for (size_t q = column.find('"'); q != std::string::npos; q = column.find('"', q + 1)) {
            const size_t end = column.find('"', q + 1);
            if (end == std::string::npos) break;
            names.insert(column.substr(q + 1, end - q - 1));
            q = end;
        }
    }
    return names;
}

struct ThreadName {
    pid_t tid;
    std::string name;
};

inline std::string readComm(const std::string& path) {
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
}

inline std::vector<ThreadName> threadsOf(pid_t pid) {
    std::vector<ThreadName> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return threads;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        threads.push_back({pid_t(std::stol(e->d_name)), readComm(dir + "/" + e->d_name + "/comm")});
    }
    closedir(d);
    return threads;
}

// What is wrong with the process's threads, a line each; empty when nothing is.
// Under an emulator the program's name is the emulator's, and so is that of
// the threads the emulator starts for itself before the program's first
// instruction: those, older than every thread that carries another name,
// are passed over there.
inline std::string threadNameFaults(pid_t pid, const std::set<std::string>& documented, bool emulated = false) {
    const std::string program = readComm("/proc/" + std::to_string(pid) + "/comm");
    const std::vector<ThreadName> threads = threadsOf(pid);
    pid_t firstNamed = 0;
    for (const ThreadName& t : threads)
        if (t.tid != pid && t.name != program && (firstNamed == 0 || t.tid < firstNamed)) firstNamed = t.tid;
    std::ostringstream faults;
    for (const ThreadName& t : threads) {
        if (t.tid == pid) continue;
        if (emulated && t.name == program && t.tid < firstNamed) continue;
        if (t.name == program)
            faults << "thread " << t.tid << " carries the program's name \"" << t.name << "\": nobody named it\n";
        else if (documented.count(t.name) == 0)
            faults << "thread " << t.tid << " \"" << t.name << "\" is not in ARCHITECTURE.md's thread table\n";
    }
    return faults.str();
}

inline std::set<std::string> namesOf(pid_t pid) {
    std::set<std::string> names;
    for (const ThreadName& t : threadsOf(pid)) names.insert(t.name);
    return names;
}

}  // namespace e2e
