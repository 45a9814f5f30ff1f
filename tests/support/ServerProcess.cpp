#include "ServerProcess.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TestLane.h"

namespace e2e {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string makeTempDir() {
    char tmpl[] = "/tmp/corv-e2e-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

void removeTree(const std::string& dir) {
    if (dir.empty() || dir == "/tmp") return;
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

int decodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// A 32-bit x86 program: this machine runs those only through the emulator.
bool isI386Program(const std::string& path) {
    Elf32_Ehdr h{};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) return false;
    return std::memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == ELFCLASS32 &&
           h.e_machine == EM_386;
}

// Forks the program with stdout and stderr going to files in `dir`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::vector<std::string>& env = {}, const std::string& workingDir = {}) {
    const std::string emulator = programEmulator();
    const bool viaEmulator = !emulator.empty() && isI386Program(program);
    const std::string& bin = viaEmulator ? emulator : program;
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
    // Said on the child's stderr when it cannot start, so that a rig whose
    // paths the machine cannot reach says so instead of an empty exit.
    const auto failed = [](const std::string& what, const std::string& path) {
        const std::string line = what + " " + path + ": " + std::strerror(errno) + "\n";
        if (write(2, line.data(), line.size()) < 0) {
        }
    };
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    unsetenv("CORVANTINE_QUIET");
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) {
        failed("cannot enter", workingDir);
        _exit(126);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    if (viaEmulator) argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    failed("cannot run", bin);
    _exit(127);
}

// Waits for the child; -1 when it is still running after the timeout.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return decodeStatus(st);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The last lines of a child's stderr, for a failure message.
std::string tail(const std::string& text, size_t lines = 40) {
    if (text.empty()) return text;
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at > 0; ++n) {
        const size_t newline = text.rfind('\n', at - 1);
        if (newline == std::string::npos) return text;
        at = newline;
    }
    return text.substr(at + 1);
}

}  // namespace

std::string sanitizerReport(const std::string& err) {
    static const char* const kBanners[] = {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                                           "WARNING: ThreadSanitizer"};
    for (const char* banner : kBanners) {
        const size_t at = err.find(banner);
        if (at == std::string::npos) continue;
        const size_t begin = err.rfind('\n', at);
        const size_t from = begin == std::string::npos ? 0 : begin + 1;
        return err.substr(from, err.find('\n', at) - from);
    }
    return {};
}

std::string buildDir() { return CORV_BINARY_DIR; }

std::string serverBinary() { return buildDir() + "/corvantine"; }

std::string serverCommand(const std::string& binary) {
    const std::string emulator = programEmulator();
    const std::string quoted = "'" + binary + "'";
    return !emulator.empty() && isI386Program(binary) ? "'" + emulator + "' " + quoted : quoted;
}

namespace {

constexpr int kLinkDiscoveryPort = 20808;

// The lowest port the system gives a socket that asks for any port.
int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (range >> low && low > 2048) return low;
    return 32768;
}

}  // namespace

int freeUdpPort() {
    // Taken below the range the system hands to sockets that bind to any
    // port, which every client socket of every test does: a port that a
    // killed server had cannot be given to such a socket before the next
    // server on that port binds it.
    static std::mt19937 pick{std::random_device{}()};
    static std::mutex pickLock;
    const int high = firstEphemeralPort() - 1;
    const int low = std::max(1024, high - 12000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = 0;
        {
            std::lock_guard<std::mutex> lock(pickLock);
            port = std::uniform_int_distribution<int>(low, high)(pick);
        }
        // Link's discovery port lies in the range: a server listening there
        // (without sharing the port, as a command port must not) would keep
        // every Link socket in its network, its own too, from binding it.
        if (port == kLinkDiscoveryPort) continue;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        // Also keep clear of a segment some other server left for that port.
        struct stat st {};
        if (bound && stat(("/dev/shm/Corvantine_" + std::to_string(port)).c_str(), &st) != 0) return port;
    }
    return 0;
}

RunResult runToExit(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    const std::string& binary, const std::vector<std::string>& env, const std::string& workingDir) {
    const std::string dir = makeTempDir();
    const pid_t pid = spawn(binary, args, dir, env, workingDir);
    RunResult r;
    r.status = waitFor(pid, scaled(timeout));
    if (r.status < 0) {
        kill(pid, SIGKILL);
        waitFor(pid, std::chrono::seconds(5));
    }
    r.out = readFile(dir + "/stdout");
    r.err = readFile(dir + "/stderr");
    removeTree(dir);
    const std::string report = sanitizerReport(r.err);
    if (!report.empty()) ADD_FAILURE() << "the program reported: " << report << "\n" << tail(r.err);
    return r;
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const std::string& binary,
                             const std::vector<std::string>& env, const std::string& workingDir)
    : mDir(makeTempDir()) {
    mPid = spawn(binary, args, mDir, env, workingDir);
}

BackgroundRun::~BackgroundRun() {
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitFor(mPid, std::chrono::seconds(5));
    }
    removeTree(mDir);
}

bool BackgroundRun::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < end) {
        if (readFile(mDir + "/stdout").find(text) != std::string::npos) return true;
        int st = 0;
        if (mPid <= 0) return false;
        if (const pid_t r = waitpid(mPid, &st, WNOHANG); r != 0) {
            mStatus = r == mPid ? decodeStatus(st) : -1;
            mPid = -1;
            return readFile(mDir + "/stdout").find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

RunResult BackgroundRun::finish(int sig, std::chrono::milliseconds timeout) {
    RunResult r;
    r.status = mStatus;
    if (mPid > 0) {
        if (sig != 0) kill(mPid, sig);
        r.status = waitFor(mPid, scaled(timeout));
        if (r.status < 0) {
            kill(mPid, SIGKILL);
            waitFor(mPid, std::chrono::seconds(5));
        }
        mPid = -1;
    }
    r.out = readFile(mDir + "/stdout");
    r.err = readFile(mDir + "/stderr");
    const std::string report = sanitizerReport(r.err);
    if (!report.empty()) ADD_FAILURE() << "the program reported: " << report << "\n" << tail(r.err);
    return r;
}

ServerProcess::~ServerProcess() {
    // A test that does not stop its server gets a clean shutdown here: a server
    // killed outright leaves its 7 MB segment in /dev/shm, and a suite of
    // hundreds of servers would fill the machine's memory with them.
    if (mPid > 0 && stop(SIGTERM, std::chrono::seconds(5)) == 128 + SIGKILL && mPort > 0)
        shm_unlink(("/Corvantine_" + std::to_string(mPort)).c_str());
    removeTree(mDir);
}

void ServerProcess::judgeExit(int status, bool deliberate) {
    mExitStatus = status;
    const std::string text = err();
    const std::string report = sanitizerReport(text);
    if (!report.empty())
        ADD_FAILURE() << "the server on port " << mPort << " reported: " << report << "\n" << tail(text);
    else if (status != 0 && !deliberate && !mExpectFailingExit && !(mPortMayBeTaken && portWasTaken()))
        ADD_FAILURE() << "the server on port " << mPort << " exited with status " << status << "\n" << tail(text);
    mExpectFailingExit = false;
}

bool ServerProcess::portWasTaken() const {
    return err().find("UDP port " + std::to_string(mPort) + " on ") != std::string::npos &&
           err().find(" cannot be bound (Address already in use)") != std::string::npos;
}

bool ServerProcess::start(const std::vector<std::string>& extra, std::chrono::milliseconds timeout,
                          const std::string& binary) {
    // freeUdpPort proves a port free by binding and closing it, and another
    // test's server may take it before this one binds it at boot: the server
    // then ends at once saying so, and another port is picked. Any other end
    // is judged as always.
    for (int attempt = 0;; ++attempt) {
        mPortMayBeTaken = attempt < 4;
        const bool up = startOn(freeUdpPort(), extra, timeout, binary);
        mPortMayBeTaken = false;
        if (up || running() || attempt >= 4 || !portWasTaken()) return up;
    }
}

void ServerProcess::launch(const std::vector<std::string>& extra, const std::string& binary) {
    mPort = freeUdpPort();
    removeTree(mDir);
    mDir = makeTempDir();
    std::vector<std::string> args{"-u", std::to_string(mPort)};
    if (mHeadless) args.push_back("--headless");
    args.insert(args.end(), extra.begin(), extra.end());
    mPid = spawn(binary, args, mDir, mEnv);
}

bool ServerProcess::startOn(int port, const std::vector<std::string>& extra,
                            std::chrono::milliseconds timeout, const std::string& binary) {
    mPort = port;
    removeTree(mDir);
    mDir = makeTempDir();
    std::vector<std::string> args{"-u", std::to_string(mPort)};
    if (mHeadless) args.push_back("--headless");
    args.insert(args.end(), extra.begin(), extra.end());
    mPid = spawn(binary, args, mDir, mEnv);
    return waitForErr("  UDP port " + std::to_string(mPort) + "\n", timeout);
}

bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < end) {
        if (err().find(text) != std::string::npos) return true;
        int st = 0;
        if (mPid > 0 && waitpid(mPid, &st, WNOHANG) == mPid) {
            mPid = -1;
            judgeExit(decodeStatus(st), false);
            return err().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool ServerProcess::alive() {
    int st = 0;
    if (mPid > 0 && waitpid(mPid, &st, WNOHANG) == mPid) {
        mPid = -1;
        judgeExit(decodeStatus(st), false);
    }
    return mPid > 0;
}

int ServerProcess::stop(int sig, std::chrono::milliseconds timeout) {
    if (mPid <= 0) return -1;
    kill(mPid, sig);
    int status = waitFor(mPid, scaled(timeout));
    if (status < 0) {
        kill(mPid, SIGKILL);
        status = waitFor(mPid, std::chrono::seconds(5));
    }
    mPid = -1;
    judgeExit(status, sig != SIGTERM && sig != SIGINT);
    return status;
}

std::string ServerProcess::err() const { return readFile(mDir + "/stderr"); }
std::string ServerProcess::out() const { return readFile(mDir + "/stdout"); }

UdpClient::UdpClient() : UdpClient("127.0.0.1") {}

UdpClient::UdpClient(const std::string& ipv4) : UdpClient(ipv4, ipv4) {}

UdpClient::UdpClient(const std::string& ownIpv4, const std::string& serverIpv4) {
    in_addr bound{}, server{};
    if (inet_pton(AF_INET, ownIpv4.c_str(), &bound) == 1) mAddress = ntohl(bound.s_addr);
    if (inet_pton(AF_INET, serverIpv4.c_str(), &server) == 1) mServer = ntohl(server.s_addr);
    mFd = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for a burst of thousands of replies while a loaded machine keeps
    // the test from reading: UDP has no flow control, and what the socket
    // cannot hold is lost on the way. Past the system's cap where the
    // process may, else up to it.
    const int rcvbuf = 32 << 20;
    if (setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        const int capped = 4 << 20;
        setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &capped, sizeof capped);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(mAddress);
    socklen_t len = sizeof a;
    if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        mLocalPort = ntohs(a.sin_port);
}

UdpClient::~UdpClient() {
    if (mFd >= 0) close(mFd);
}

bool UdpClient::send(int port, const std::string& packet) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(mServer);
    a.sin_port = htons(uint16_t(port));
    return sendto(mFd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(packet.size());
}

namespace {

std::optional<std::string> receiveWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
}

}  // namespace

std::optional<std::string> UdpClient::receive(std::chrono::milliseconds timeout) {
    return receiveWithin(mFd, scaled(timeout));
}

std::optional<std::string> UdpClient::receiveAddress(const std::string& address,
                                                      std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto d = receiveWithin(mFd, left);
        if (!d) return std::nullopt;
        if (std::string(d->c_str()) == address) return d;
    }
}

}  // namespace e2e
