#pragma once

// The real server program in a child process, for end-to-end tests: started
// headless on a free UDP port with a private XDG_RUNTIME_DIR, its standard
// output and error captured in files, stopped by its pid. Plus a small UDP
// client bound to its own loopback port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The build folder, and the server program built there. Only the support
// library knows the folder, so that a test's own objects are the same in
// every build folder of the tree and ccache can hand them from one to the next.
std::string buildDir();
std::string serverBinary();

// A UDP port on the loopback address that nothing is bound to right now.
// The server as a shell command, quoted, through the emulator where this
// build's programs need it: for a wrapper script that sets limits and then
// execs the server.
std::string serverCommand(const std::string& binary = serverBinary());
int freeUdpPort();

// The first line of stderr where a sanitizer reported a fault; empty when none did.
std::string sanitizerReport(const std::string& err);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the program with these arguments to its end (killed after the timeout).
// `env`: "NAME=value" entries set for the child only; `workingDir`, when
// given, the folder it runs in. The caller judges the exit status; a
// sanitizer's report in stderr fails the calling test here.
RunResult runToExit(const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    const std::string& binary = serverBinary(),
                    const std::vector<std::string>& env = {}, const std::string& workingDir = {});

// A program run in the background (an example client) while the test works
// beside it, to be stopped by a signal: its output is kept as runToExit
// keeps it, and one still running at the end is killed.
class BackgroundRun {
public:
    BackgroundRun(const std::vector<std::string>& args, const std::string& binary,
                  const std::vector<std::string>& env = {}, const std::string& workingDir = {});
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    pid_t pid() const { return mPid; }
    // Waits until its standard output holds `text`; false when it ended or
    // the time ran out first.
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout);
    // Sends the signal (0: none) and waits for the end, as runToExit reports
    // it; a sanitizer's report in its errors fails the calling test.
    RunResult finish(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t mPid = -1;
    int mStatus = -1;  // once it ended on its own while waited for
    std::string mDir;
};

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // "-u <port> --headless" followed by `extra`; true once the banner is out.
    bool start(const std::vector<std::string>& extra = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(20),
               const std::string& binary = serverBinary());
    // Like start, but returns as soon as the child runs.
    void launch(const std::vector<std::string>& extra = {},
                const std::string& binary = serverBinary());
    bool startOn(int port, const std::vector<std::string>& extra = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(20),
                 const std::string& binary = serverBinary());
    // For the next start: without "--headless" (the server opens an audio
    // device), and "NAME=value" entries for the child's environment.
    void setHeadless(bool headless) { mHeadless = headless; }
    void setEnvironment(std::vector<std::string> env) { mEnv = std::move(env); }
    // Sends the signal and waits for the exit; returns the status as in RunResult.
    // Every exit the server makes is judged, here, when start or waitForErr
    // sees it end on its own, and in the destructor: a status other than 0
    // after SIGTERM or SIGINT, or a sanitizer's report in stderr, fails the
    // running test. Any other signal is a deliberate kill, whose status is
    // the caller's to judge (the sanitizer check still holds).
    int stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The test means this server to end badly on its own (a start that must
    // fail, a fatal input): its next exit status is the test's to judge.
    void expectFailingExit() { mExpectFailingExit = true; }
    // The status of the last exit, as stop returns it; -1 before any.
    int exitStatus() const { return mExitStatus; }

    int port() const { return mPort; }
    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0; }
    // Whether the child still runs, asked of the system: an exit it made
    // meanwhile is reaped and judged as every exit is.
    bool alive();
    std::string err() const;
    std::string out() const;
    // Waits until standard error contains `text`.
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout);

private:
    void judgeExit(int status, bool deliberate);
    bool portWasTaken() const;
    int mPort = 0;
    pid_t mPid = -1;
    int mExitStatus = -1;
    bool mExpectFailingExit = false;
    bool mPortMayBeTaken = false;  // start's own pick, which it makes again
    std::string mDir;
    bool mHeadless = true;
    std::vector<std::string> mEnv;
};

class UdpClient {
public:
    UdpClient();
    // Bound to this IPv4 address of the machine, and sending to the server
    // there: a client whose address is not a loopback one.
    explicit UdpClient(const std::string& ipv4);
    // Bound to one IPv4 address, sending to the server at another: from a
    // network namespace of the test's, a client on another host.
    UdpClient(const std::string& ownIpv4, const std::string& serverIpv4);
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    int localPort() const { return mLocalPort; }
    // For polling many clients at once.
    int fd() const { return mFd; }
    bool send(int port, const std::string& packet);
    // One datagram, or nothing within the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);
    // Skips other datagrams until one with this OSC address arrives.
    std::optional<std::string> receiveAddress(const std::string& address,
                                              std::chrono::milliseconds timeout);

private:
    int mFd = -1;
    int mLocalPort = 0;
    uint32_t mAddress = 0x7F000001u;  // host order
    uint32_t mServer = 0x7F000001u;
};

}  // namespace e2e
