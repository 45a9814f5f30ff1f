/*
 * Runs a session bus, PipeWire and WirePlumber as child processes whose sockets, settings and logs
 * all lie under one temporary folder. The constructor lays out the folder, start() brings the
 * daemons up in order, and run() and recordSink() then launch tools against them. Every child goes
 * through spawn(), which applies the environment from env(), and ends in a waitpid or in
 * stopChild(). Tools write to fixed file names in the folder, so calls on one rig must not
 * overlap.
 */
#include "PipeWireRig.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

const char* const kTools[] = {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-link", "/usr/bin/pw-cli",
                              "/usr/bin/pw-record", "/usr/bin/pw-metadata", "/usr/bin/dbus-daemon"};

// The node name is also what start() looks for and what recordSink() targets, so the three must
// change together.
const char* kNullSink =
    "context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink "
    "node.name = \"corv-null-sink\" media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000 "
    "object.linger = true } } ]\n";

// Stops a child by its pid: the signal, a grace period, then SIGKILL.
void stopChild(pid_t& pid, int sig) {
    // kill() with 0 or -1 would signal a whole group or every process it may reach, so a child
    // that was never started must stop here.
    if (pid <= 0) return;
    kill(pid, sig);
    int status = 0;
    // Up to 300 waits of 10 ms, about three seconds.
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop has already reaped the child, this call returns -1 rather than 0, and no SIGKILL
    // goes to a pid that may since belong to another process.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Makes a second stop do nothing, and daemonRunning() report false.
    pid = -1;
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// Returns the path of the first tool that cannot be executed, or an empty string when all are
// there.
std::string missingPipeWireTool() {
    for (const char* t : kTools)
        if (access(t, X_OK) != 0) return t;
    return {};
}

PipeWireRig::PipeWireRig() {
    // mkdtemp writes the final name into this array, so it has to be writable.
    char tmpl[] = "/tmp/corv-pw-XXXXXX";
    mDir = mkdtemp(tmpl) ? tmpl : "";
    for (const char* sub : {"/run", "/config/pipewire/pipewire.conf.d", "/state"})
        std::filesystem::create_directories(mDir + sub);
    // A runtime folder is expected to be open to its owner alone.
    chmod((mDir + "/run").c_str(), 0700);
    // The temporary stream closes at the end of the statement, so the settings are on disk before
    // a daemon can read them.
    std::ofstream(mDir + "/config/pipewire/pipewire.conf.d/10-null-sink.conf") << kNullSink;
}

PipeWireRig::~PipeWireRig() {
    // The daemons go first, so that none still writes into the folder while it is removed.
    stopDaemons();
    std::error_code ec;
    if (!mDir.empty()) std::filesystem::remove_all(mDir, ec);
}

std::vector<std::string> PipeWireRig::env() const {
    return {"XDG_RUNTIME_DIR=" + mDir + "/run", "XDG_CONFIG_HOME=" + mDir + "/config",
            "XDG_STATE_HOME=" + mDir + "/state", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + mDir + "/run/bus",
            "PIPEWIRE_REMOTE=pipewire-0"};
}

pid_t PipeWireRig::spawn(const std::string& program, const std::vector<std::string>& args,
                         const std::string& log) const {
    const std::vector<std::string> entries = env();
    const pid_t pid = fork();
    if (pid == 0) {
        // Output and errors share one file, so run() returns both. Appending keeps earlier text
        // when a daemon is started again.
        const int fd = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        for (const std::string& e : entries) {
            // Splits at the first '=' only, as a value may hold more: the bus entry gives
            // DBUS_SESSION_BUS_ADDRESS and "unix:path=...".
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, so callers pass full paths.
        execv(program.c_str(), argv.data());
        // _exit keeps a failed child from running the test program's exit handlers or flushing its
        // copied buffers.
        _exit(127);
    }
    return pid;
}

bool PipeWireRig::start(std::chrono::milliseconds timeout, std::string& why) {
    const std::string bus = "unix:path=" + mDir + "/run/bus";
    // With --nofork the pid kept here is that of the daemon itself, which stopDaemons() needs.
    mDbus = spawn("/usr/bin/dbus-daemon", {"--session", "--address=" + bus, "--nofork", "--nopidfile"},
                  mDir + "/dbus.log");
    // One deadline covers all three waits, so a slow bus leaves less time for the rest.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (access((mDir + "/run/bus").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mPipeWire = spawn("/usr/bin/pipewire", {}, mDir + "/pipewire.log");
    while (access((mDir + "/run/pipewire-0").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mWirePlumber = spawn("/usr/bin/wireplumber", {}, mDir + "/wireplumber.log");
    while (std::chrono::steady_clock::now() < end) {
        // A socket alone does not show that the session manager has finished, so its choice of
        // default sink is polled.
        if (run({"/usr/bin/pw-metadata", "0", "default.audio.sink"}, std::chrono::seconds(3)).find("corv-null-sink") !=
            std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The daemons are left running on failure; stopDaemons() or the destructor ends them.
    why = "the session manager did not make the null sink the default\n" + logText();
    return false;
}

void PipeWireRig::stopDaemons() {
    // The reverse of the start order, so each daemon stops before the one it connects to.
    stopChild(mWirePlumber, SIGTERM);
    stopChild(mPipeWire, SIGTERM);
    stopChild(mDbus, SIGTERM);
}

std::string PipeWireRig::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
    const std::string out = mDir + "/tool.out";
    // spawn() appends, so the output of an earlier tool would otherwise be returned again.
    std::filesystem::remove(out);
    pid_t pid = spawn(args.at(0), {args.begin() + 1, args.end()}, out);
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            // What the tool wrote before it was killed is still returned; its exit status is not
            // reported.
            stopChild(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return readFile(out);
}

std::string PipeWireRig::recordSink(size_t frames, std::chrono::milliseconds timeout) const {
    const std::string path = mDir + "/capture.wav";
    // An old capture would satisfy the size check below before anything new was recorded.
    std::filesystem::remove(path);
    pid_t pid = spawn("/usr/bin/pw-record",
                      {"--target", "corv-null-sink", "--rate", "48000", "--channels", "2", "--format", "f32", "-P",
                       "stream.capture.sink=true", path},
                      mDir + "/pw-record.log");
    // The tool may take a while to start on a loaded machine: wait for the
    // samples, not for a time.
    const uintmax_t bytes = 1024 + uintmax_t(frames) * 2 * sizeof(float);
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Counts as 0 until the recorder has created the file. For 48000 frames the wait is for 1024 +
    // 48000 * 2 * 4 = 385024 bytes.
    auto size = [&path] {
        std::error_code ec;
        const uintmax_t n = std::filesystem::file_size(path, ec);
        return ec ? 0 : n;
    };
    while (std::chrono::steady_clock::now() < end && size() < bytes)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An interrupt lets the recorder close its file in order, which an immediate SIGKILL would
    // not.
    stopChild(pid, SIGINT);
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

std::string PipeWireRig::logText() const {
    std::string s;
    for (const char* f : {"/pipewire.log", "/wireplumber.log", "/pw-record.log"})
        s += std::string("--- ") + (f + 1) + "\n" + readFile(mDir + f);
    return s;
}

bool readWav(const std::string& path, std::vector<std::vector<float>>& channels, int& rate) {
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    channels.assign(size_t(info.channels), {});
    // Goes by the frames really read, not by the header's count. In stereo, frame 3 of channel 1
    // is sample 3 * 2 + 1 = 7.
    for (sf_count_t i = 0; i < got; ++i)
        for (int c = 0; c < info.channels; ++c) channels[size_t(c)].push_back(interleaved[size_t(i * info.channels + c)]);
    // A file without frames counts as unreadable, though rate and channels are set by then.
    return got > 0;
}

}  // namespace e2e
