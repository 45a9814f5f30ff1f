#include "devices/JackServerSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace jack_server_socket_file {
namespace {

// Where the JACK library keeps its servers' sockets (the same directory as
// its shared memory, whatever XDG_RUNTIME_DIR says).
constexpr const char* kJackServerDir = "/dev/shm";

// A process as it was when seen: its id and its start time, so that an id
// taken again by another process is not the server.
struct SeenServer {
    std::string path;
    pid_t pid = 0;
    unsigned long long started = 0;
};

std::mutex gSeenMutex;
SeenServer gSeen;

// The fields of /proc/PID/stat after the process's name, from its state on;
// empty where the process is gone. The name in parentheses may hold
// anything: fields count from the last ')'.
std::string statFieldsAfterName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return {};
    return line.substr(close + 1);
}

// The process's start time, or 0 once it has ended (a zombie has ended: it
// removed what it was going to remove before it exited).
unsigned long long liveProcessStart(pid_t pid) {
    std::istringstream fields(statFieldsAfterName(pid));
    std::string state;
    fields >> state;
    if (state.empty() || state[0] == 'Z' || state[0] == 'X') return 0;
    // After the state, the start time is the 19th field.
    std::string skip;
    for (int i = 0; i < 18 && fields >> skip; ++i) {
    }
    unsigned long long started = 0;
    fields >> started;
    return started;
}

// The state letter of /proc/PID/stat, or 0 where the process is gone.
char processState(pid_t pid) {
    std::istringstream fields(statFieldsAfterName(pid));
    std::string state;
    fields >> state;
    return state.empty() ? 0 : state[0];
}

pid_t connectedPeer(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return cred.pid;
}

}  // namespace
}  // namespace jack_server_socket_file

namespace jssf = jack_server_socket_file;

namespace tavomir::device {

std::string jackServerSocketPath(const std::string& dir) {
    // A promiscuous server drops the user id from its names.
    if (std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr) return {};
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    const std::string name = named != nullptr && named[0] != '\0' ? named : "default";
    // The library rewrites slashes in a name; such a name is left to it.
    if (name.find_first_of("/\\") != std::string::npos) return {};
    const std::string path = dir + "/jack_" + name + "_" + std::to_string(geteuid()) + "_0";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
    return path;
}

JackServerState askJackServerSocket(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return JackServerState::Unknown;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Never waited on: a server that is stopped where it stands accepts
    // nothing, and once its queue is full a blocking connect would hold the
    // device thread for as long as the stop lasts. A full queue is a server.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return JackServerState::Unknown;
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const bool listening = rc == 0 || errno == EAGAIN;
    const pid_t peer = rc == 0 ? jssf::connectedPeer(fd) : 0;
    close(fd);

    std::lock_guard<std::mutex> lock(jssf::gSeenMutex);
    if (jssf::gSeen.path != path) jssf::gSeen = jssf::SeenServer{path, 0, 0};
    if (listening) {
        // A server in another process namespace has no id here.
        if (peer > 0 && peer != jssf::gSeen.pid) jssf::gSeen = jssf::SeenServer{path, peer, jssf::liveProcessStart(peer)};
        return JackServerState::Listening;
    }
    if (jssf::gSeen.pid > 0) {
        const unsigned long long started = jssf::liveProcessStart(jssf::gSeen.pid);
        if (started != 0 && started == jssf::gSeen.started) return JackServerState::Ending;
        jssf::gSeen.pid = 0;
        jssf::gSeen.started = 0;
    }
    return JackServerState::Absent;
}

JackServerState jackServerState() { return askJackServerSocket(jackServerSocketPath(jssf::kJackServerDir)); }

bool waitWhileJackServerEnds(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    bool waited = false;
    while (jackServerState() == JackServerState::Ending) {
        if (std::chrono::steady_clock::now() >= end) {
            // A server that takes longer is left as it is, and not waited
            // for again.
            std::lock_guard<std::mutex> lock(jssf::gSeenMutex);
            jssf::gSeen.pid = 0;
            jssf::gSeen.started = 0;
            return waited;
        }
        waited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return waited;
}

pid_t lastJackServerSeen() {
    std::lock_guard<std::mutex> lock(jssf::gSeenMutex);
    return jssf::gSeen.pid;
}

bool jackServerStopped() {
    const pid_t pid = lastJackServerSeen();
    if (pid <= 0) return false;
    const char state = jssf::processState(pid);
    return state == 'T' || state == 't';
}

}  // namespace tavomir::device
