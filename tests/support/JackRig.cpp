/*
 * Runs a private jackd on its dummy driver as a child process and connects test clients to it, one
 * that records two channels and one that plays a sine. libjack is loaded at run time, and client
 * calls go through the table that api() fills, so a client's open() must succeed before its ports
 * are connected. The server is forked by launch(), counts as ready once its driver's ports are
 * listed, and must have been reaped by end() before it can be restarted. Recorded samples pass
 * from JACK's thread to record() through buffers guarded by two atomics. recordCleanTone() repeats
 * takes until both channels give enough clean tone.
 */
#include "JackRig.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

namespace {

// The libjack entry points the recorder uses, found once per process.
struct JackApi {
    decltype(&jack_client_open) client_open = nullptr;
    decltype(&jack_client_close) client_close = nullptr;
    decltype(&jack_port_register) port_register = nullptr;
    decltype(&jack_port_get_buffer) port_get_buffer = nullptr;
    decltype(&jack_port_name) port_name = nullptr;
    decltype(&jack_set_process_callback) set_process_callback = nullptr;
    decltype(&jack_activate) activate = nullptr;
    decltype(&jack_deactivate) deactivate = nullptr;
    decltype(&jack_get_ports) get_ports = nullptr;
    decltype(&jack_connect) connect = nullptr;
    decltype(&jack_free) free = nullptr;
    decltype(&jack_get_sample_rate) get_sample_rate = nullptr;
    decltype(&jack_set_error_function) set_error_function = nullptr;
    bool ok = false;
};

// Swallows libjack's error messages, which waitReady() would otherwise cause on each probe made
// before the server is up.
void quiet(const char*) {}

// The static is filled on the first call, and C++ makes that initialisation happen once even with
// several threads. When the library or one of its functions is missing, ok stays false and
// openClient() returns null. The library is left loaded because the pointers must stay valid.
const JackApi& api() {
    static JackApi a = [] {
        JackApi j;
        void* lib = dlopen("libjack.so.0", RTLD_NOW);
        if (lib == nullptr) return j;
        auto get = [lib](auto& fn, const char* name) {
            // The cast takes its type from the member passed in, so each pointer gets the
            // signature declared in jack.h.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        j.ok = get(j.client_open, "jack_client_open") && get(j.client_close, "jack_client_close") &&
               get(j.port_register, "jack_port_register") && get(j.port_get_buffer, "jack_port_get_buffer") &&
               get(j.port_name, "jack_port_name") && get(j.set_process_callback, "jack_set_process_callback") &&
               get(j.activate, "jack_activate") && get(j.deactivate, "jack_deactivate") &&
               get(j.get_ports, "jack_get_ports") && get(j.connect, "jack_connect") && get(j.free, "jack_free") &&
               get(j.get_sample_rate, "jack_get_sample_rate") &&
               get(j.set_error_function, "jack_set_error_function");
        if (j.ok) j.set_error_function(quiet);
        return j;
    }();
    return a;
}

// JackNoStartServer makes the open fail when no such server runs, instead of starting one, and
// JackServerName makes libjack read the extra argument as the server's name. JACK may alter a
// client name that is already taken, so the connecting code asks port_name for the full name.
jack_client_t* openClient(const std::string& server, const std::string& name) {
    if (!api().ok) return nullptr;
    jack_status_t status{};
    return api().client_open(name.c_str(), jack_options_t(JackNoStartServer | JackServerName), &status,
                             server.c_str());
}

}  // namespace

std::string findJackd() {
    for (const char* p : {"/usr/bin/jackd", "/usr/local/bin/jackd"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

PrivateJackServer::PrivateJackServer(const std::string& jackd, int rate, int period, const std::string& tag,
                                     int clientTimeoutMs)
    : mJackd(jackd), mRate(rate), mPeriod(period), mClientTimeoutMs(clientTimeoutMs) {
    char tmpl[] = "/tmp/corv-jack-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. An empty mDir
    // marks a failure and keeps the destructor from removing anything.
    mDir = mkdtemp(tmpl) ? tmpl : "";
    // The process id keeps servers of test programs running side by side apart; the tag does so
    // within one program.
    mName = "corv-" + tag + "-" + std::to_string(getpid());
    launch();
}

void PrivateJackServer::launch() {
    // Formatted before the fork, so that the child has the arguments ready for execl.
    const std::string p = std::to_string(mPeriod), r = std::to_string(mRate), t = std::to_string(mClientTimeoutMs);
    const std::string log = mDir + "/jackd.log";
    mPid = fork();
    if (mPid == 0) {
        // Appending keeps the output of earlier launches, so after a restart logText() returns the
        // log of them all.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        setenv("XDG_RUNTIME_DIR", mDir.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        // A client's open is a handshake with the server that must finish
        // within the client timeout, 500 ms by default: a loaded machine, or
        // a client under the emulator, misses that, and the device scan then
        // finds no server and lists no devices.
        execl(mJackd.c_str(), "jackd", "--no-realtime", "-t", t.c_str(), "-n", mName.c_str(), "-d", "dummy", "-r",
              r.c_str(), "-p", p.c_str(), "-C", "2", "-P", "2", static_cast<char*>(nullptr));
        // Reached when execl fails. _exit leaves without running the test program's exit handlers
        // or flushing its copied stdio buffers.
        _exit(127);
    }
}

PrivateJackServer::~PrivateJackServer() {
    if (mPid > 0) {
        // A server frozen by pause() would not act on SIGTERM until continued, and stop() would
        // wait out its whole bound.
        resume();
        // Only a server that ends by itself leaves the machine-wide JACK
        // registry: a killed one keeps its slot for good (server names here
        // are never reused to reclaim it), and after eight of those no JACK
        // server starts on the machine. A loaded machine gets its time.
        if (!stop()) {
            kill(mPid, SIGKILL);
            int status = 0;
            waitpid(mPid, &status, 0);
        }
    }
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!mDir.empty()) std::filesystem::remove_all(mDir, ec);
}

bool PrivateJackServer::stop() { return end(false); }

bool PrivateJackServer::endPaused() { return end(true); }

// Polls for the exit up to 2000 times, 10 ms apart, so for about 20 seconds. Success sets mPid to
// -1, which restart() requires; after a timeout mPid is kept, so the destructor can still kill and
// reap the process.
bool PrivateJackServer::end(bool paused) {
    if (mPid <= 0) return true;
    kill(mPid, SIGTERM);
    // SIGTERM stays pending while the process is stopped, so it is already waiting when SIGCONT
    // wakes the server.
    if (paused) kill(mPid, SIGCONT);
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Refuses while an earlier process has not been reaped. The new one gets the same name, directory
// and settings. True means that the fork worked; waitReady() tells whether the server came up.
bool PrivateJackServer::restart() {
    if (mPid > 0) return false;
    launch();
    return mPid > 0;
}

// The rate changes only once no server is held, so mRate keeps matching a running one, and later
// restarts use the new rate too.
bool PrivateJackServer::restartAt(int rate) {
    if (mPid > 0) return false;
    mRate = rate;
    return restart();
}

// SIGSTOP cannot be caught, so the server freezes where it is without closing its clients'
// connections.
void PrivateJackServer::pause() {
    if (mPid > 0) kill(mPid, SIGSTOP);
}

void PrivateJackServer::resume() {
    if (mPid > 0) kill(mPid, SIGCONT);
}

namespace {

// The driver's ports as the server's jack_lsp lists them, or -1 when it
// could not be run or did not finish within the bound (it is killed then).
// A child of its own: a client of this process that closes while its
// notification thread takes in another client's arrival (the server under
// test opens clients all the time) can be cancelled holding the library's
// lock, and every later client call of the process then waits forever.
int countDriverPortsInAChild(const std::string& lsp, const std::string& server, std::chrono::milliseconds bound) {
    int out[2];
    // Close-on-exec keeps the pipe out of other programs this process starts; a stray copy of the
    // write end would hold back the end of file awaited below.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> env{"JACK_NO_START_SERVER=1"};
    // The inherited entry is skipped so that the one set above is the only one; 21 is the length
    // of the name with its equals sign.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "JACK_NO_START_SERVER=", 21) != 0) env.emplace_back(*e);
    // Taken once env is complete, since a growing vector moves its strings and would leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "jack_lsp", arg1 = "-s", arg2 = server;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into jack_lsp
    // as its standard output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, lsp.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end, read would never report the end of the output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    std::string text;
    bool ended = false;
    for (const auto end = std::chrono::steady_clock::now() + bound; !ended;) {
        // Worked out anew from a fixed end on each pass, so the bound covers the whole output and
        // not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the check above, which decides whether
        // time is left.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            ended = true;
    }
    close(out[0]);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Output of a child that was killed or failed is not counted, as the list may be incomplete.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    static const std::regex driverPort("^system:(capture|playback)_[12]$");
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, driverPort)) ++count;
    return count;
}

}  // namespace

bool PrivateJackServer::waitReady(std::chrono::milliseconds timeout) {
    // The lister is taken from jackd's own directory. Where it is missing, the loop probes with a
    // client of this process instead.
    const std::string lsp = std::filesystem::path(mJackd).parent_path() / "jack_lsp";
    const bool child = access(lsp.c_str(), X_OK) == 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Ready when the driver's two capture and two playback ports are
        // there: they are what a device scan lists, not the server itself.
        if (child) {
            // The four are capture_1, capture_2, playback_1 and playback_2, as launch() asks the
            // dummy driver for two channels each way.
            if (countDriverPortsInAChild(lsp, mName, std::chrono::milliseconds(3000)) == 4) return true;
        } else if (jack_client_t* c = openClient(mName, "corv-probe")) {
            size_t n = 0;
            if (const char** ports = api().get_ports(c, "^system:(capture|playback)_[12]$", nullptr, 0)) {
                while (ports[n] != nullptr) ++n;
                // The array from get_ports belongs to the caller and must go back through JACK's
                // own free function.
                api().free(ports);
            }
            api().client_close(c);
            if (n == 4) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string PrivateJackServer::logText() const {
    std::string s;
    if (FILE* f = fopen((mDir + "/jackd.log").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

JackRecorder::~JackRecorder() {
    if (mClient != nullptr) {
        // Deactivating first stops the process callback before the buffers it writes to are
        // destroyed.
        api().deactivate(static_cast<jack_client_t*>(mClient));
        api().client_close(static_cast<jack_client_t*>(mClient));
    }
}

bool JackRecorder::open(const std::string& serverName, const std::string& clientName) {
    jack_client_t* c = openClient(serverName, clientName);
    if (c == nullptr) return false;
    // Stored before the ports are registered, so that the destructor closes the client even when a
    // later step fails.
    mClient = c;
    for (int i = 0; i < 2; ++i) {
        const std::string n = "in_" + std::to_string(i + 1);
        mPorts[i] = api().port_register(c, n.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (mPorts[i] == nullptr) return false;
    }
    // Has to be set before the client is activated. The callback gets this object's address, so
    // the recorder must not move while the client is open.
    api().set_process_callback(
        c,
        [](jack_nframes_t n, void* self) {
            static_cast<JackRecorder*>(self)->process(n);
            return 0;
        },
        this);
    return api().activate(c) == 0;
}

std::vector<std::string> JackRecorder::foreignOutputPorts() const {
    std::vector<std::string> out;
    if (mClient == nullptr) return out;
    auto* c = static_cast<jack_client_t*>(mClient);
    const char** ports = api().get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (ports == nullptr) return out;
    for (size_t i = 0; ports[i] != nullptr; ++i) {
        const std::string p = ports[i];
        // The driver's capture ports count as outputs in JACK, so they are left out along with
        // everything else named system.
        if (p.rfind("system:", 0) == 0) continue;
        out.push_back(p);
    }
    api().free(ports);
    // A fixed order matters because connectFrom() assigns channels by position.
    std::sort(out.begin(), out.end());
    return out;
}

bool JackRecorder::connectFrom(const std::vector<std::string>& ports) {
    auto* c = static_cast<jack_client_t*>(mClient);
    bool all = !ports.empty();
    // Even positions go to in_1 and odd ones to in_2, so a third port joins the first on in_1,
    // where JACK mixes them. A failure does not stop the rest from being connected.
    for (size_t i = 0; i < ports.size(); ++i) {
        const char* dst = api().port_name(static_cast<jack_port_t*>(mPorts[i % 2]));
        const int r = api().connect(c, ports[i].c_str(), dst);
        // EEXIST means the connection is already there, which is what the caller wants.
        if (r != 0 && r != EEXIST) all = false;
    }
    return all;
}

bool JackRecorder::waitForSignal(std::chrono::milliseconds timeout) {
    // Kept across takes, so the two channels need not sound in the same one.
    bool heard[2] = {false, false};
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<float> left, right;
    while (std::chrono::steady_clock::now() < end) {
        // At 48000 Hz this take is 960 frames. A take that fails or falls short ends the wait at
        // once.
        if (!record(std::chrono::milliseconds(20), left, right)) return false;
        heard[0] = heard[0] || std::any_of(left.begin(), left.end(), [](float x) { return x != 0.f; });
        heard[1] = heard[1] || std::any_of(right.begin(), right.end(), [](float x) { return x != 0.f; });
        if (heard[0] && heard[1]) return true;
    }
    return false;
}

int JackRecorder::sampleRate() const {
    // The 0 given without a client makes record() return false before it touches its buffers.
    return mClient ? int(api().get_sample_rate(static_cast<jack_client_t*>(mClient))) : 0;
}

void JackRecorder::process(uint32_t frames) {
    // Runs on JACK's thread. The acquire pairs with the release in record(), so once the flag is
    // seen set, the buffers have their final size and the count is back at zero.
    if (!mRecording.load(std::memory_order_acquire)) return;
    const size_t at = mWritten.load(std::memory_order_relaxed);
    // Cuts the last block to the space left: for 9600 frames in periods of 256, 37 blocks fill
    // 9472 and the 38th adds 128.
    const size_t n = std::min<size_t>(frames, mBuf[0].size() - at);
    for (int ch = 0; ch < 2; ++ch) {
        const auto* src = static_cast<const float*>(api().port_get_buffer(static_cast<jack_port_t*>(mPorts[ch]), frames));
        std::memcpy(mBuf[ch].data() + at, src, n * sizeof(float));
    }
    mWritten.store(at + n, std::memory_order_release);
    // Cleared last, after the samples and the count, so that record() finds a whole take when it
    // sees the flag down.
    if (at + n == mBuf[0].size()) mRecording.store(false, std::memory_order_release);
}

bool JackRecorder::record(std::chrono::milliseconds length, std::vector<float>& left, std::vector<float>& right) {
    const size_t frames = size_t(double(sampleRate()) * double(length.count()) / 1000.0);
    if (frames == 0) return false;
    // Sized before the flag goes up, which spares the callback from allocating and keeps it off
    // the buffers while they change.
    mBuf[0].assign(frames, 0.0f);
    mBuf[1].assign(frames, 0.0f);
    mWritten.store(0);
    mRecording.store(true, std::memory_order_release);
    // A generous bound for a slow or stalled server: a take of 200 ms may last up to 7 seconds.
    const auto end = std::chrono::steady_clock::now() + length * 10 + std::chrono::seconds(5);
    while (mRecording.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mRecording.store(false);
    // Let a callback in progress finish before the buffers are handed out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = mBuf[0];
    right = mBuf[1];
    // False for a take that ran out of time. The vectors are filled all the same, with zeros after
    // the last frame written.
    return mWritten.load() == frames;
}

JackTonePlayer::~JackTonePlayer() {
    if (mClient != nullptr) {
        api().deactivate(static_cast<jack_client_t*>(mClient));
        api().client_close(static_cast<jack_client_t*>(mClient));
    }
}

bool JackTonePlayer::open(const std::string& serverName, const std::string& clientName, float frequency,
                          float amplitude) {
    jack_client_t* c = openClient(serverName, clientName);
    if (c == nullptr) return false;
    mClient = c;
    mPort = api().port_register(c, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (mPort == nullptr) return false;
    // The phase advance per frame in radians, about 0.0576 for 440 Hz at 48000 Hz. It and the
    // amplitude are set before activation because process() reads them without a lock.
    mStep = 2.0 * M_PI * double(frequency) / double(api().get_sample_rate(c));
    mAmplitude = amplitude;
    api().set_process_callback(
        c,
        [](jack_nframes_t n, void* self) {
            static_cast<JackTonePlayer*>(self)->process(n);
            return 0;
        },
        this);
    return api().activate(c) == 0;
}

bool JackTonePlayer::connectTo(const std::string& port) {
    auto* c = static_cast<jack_client_t*>(mClient);
    const int r = api().connect(c, api().port_name(static_cast<jack_port_t*>(mPort)), port.c_str());
    return r == 0 || r == EEXIST;
}

void JackTonePlayer::process(uint32_t frames) {
    auto* out = static_cast<float*>(api().port_get_buffer(static_cast<jack_port_t*>(mPort), frames));
    for (uint32_t i = 0; i < frames; ++i) {
        out[i] = mAmplitude * float(std::sin(mPhase));
        mPhase += mStep;
        // The phase carries over from block to block, so the sine has no jump at their edges. One
        // subtraction is enough while the frequency is below the sample rate.
        if (mPhase > 2.0 * M_PI) mPhase -= 2.0 * M_PI;
    }
}

// Adds each new take to the earlier ones and measures them all again, so clean stretches add up
// over takes. It stops once both channels have more than `periods` periods, or after `most` takes.
StereoTakes recordCleanTone(JackRecorder& recorder, std::chrono::milliseconds length, size_t period, size_t periods,
                            int most) {
    StereoTakes t;
    const int rate = recorder.sampleRate();
    // A hundredth of a second in frames: 480 at 48000 Hz.
    const size_t shortest = size_t(rate / 100);
    const auto enough = [&t, periods] {
        return t.tone[0].figures.periods > periods && t.tone[1].figures.periods > periods;
    };
    for (int take = 0; take < most && !enough(); ++take) {
        std::vector<float> ch[2];
        if (!recorder.record(length, ch[0], ch[1])) {
            // Earlier takes and their figures stay in the result; the flag tells the caller that
            // the recording broke off.
            t.recorded = false;
            break;
        }
        for (size_t c = 0; c < 2; ++c) {
            t.takes[c].push_back(std::move(ch[c]));
            t.tone[c] = measureCleanTone(t.takes[c], rate, period, shortest);
        }
    }
    return t;
}

}  // namespace e2e
