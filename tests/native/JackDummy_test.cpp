// A real run: a private JACK server on its dummy back end drives the device
// callback through the framework's JACK device. Periods that are not powers
// of two make every callback depend on prefetched output and accumulated
// input.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "CorvClock.h"
#include "EngineCore.h"
#include "OscIngress.h"
#include "native/AudioCallback.h"
#include "native/DeviceServices.h"

namespace {

// Rate for both the server's dummy device and the engine, so no resampling enters the frame counts
// compared at the end.
constexpr int kRate = 48000;
// A period of 256 is exactly two of these blocks, while a period of 100 mostly ends inside a block
// and leaves rendered frames over for the next callback.
constexpr int kBlock = 128;

std::string findJackd() {
    for (const char* p : {"/usr/bin/jackd", "/usr/local/bin/jackd"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// One jackd with a name no other process uses, in its own runtime folder.
// The test process points its own JACK client at it through the same
// environment variables.
class PrivateJackServer {
public:
    // The environment is set before the fork, so the child and this process's own client see the
    // same server name and folder. The name carries the period as well as the pid, which keeps the
    // two parameter runs of one process apart.
    PrivateJackServer(const std::string& jackd, int period) {
        char tmpl[] = "/tmp/corv-jack-XXXXXX";
        mDir = mkdtemp(tmpl) ? tmpl : "";
        mName = "corvtest-" + std::to_string(getpid()) + "-" + std::to_string(period);
        setenv("JACK_DEFAULT_SERVER", mName.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        setenv("XDG_RUNTIME_DIR", mDir.c_str(), 1);

        const std::string p = std::to_string(period), r = std::to_string(kRate);
        const std::string log = mDir + "/jackd.log";
        // A failed fork leaves -1 here, which started() reports and the destructor passes over.
        mPid = fork();
        if (mPid == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // Returns only when the program could not be run; _exit then ends the child without
            // running the test process's exit handlers in it.
            execl(jackd.c_str(), "jackd", "--no-realtime", "-n", mName.c_str(), "-d", "dummy", "-r", r.c_str(),
                  "-p", p.c_str(), "-C", "2", "-P", "2", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PrivateJackServer() {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            int status = 0;
            // Up to 300 waits of 10 ms give the server about three seconds to end after SIGTERM.
            for (int i = 0; i < 300 && waitpid(mPid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // A result of 0 means still running. A child the loop has already reaped gives -1
            // instead, so no signal goes to a pid that is no longer its own.
            if (waitpid(mPid, &status, WNOHANG) == 0) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
            }
        }
        std::error_code ec;
        if (!mDir.empty()) std::filesystem::remove_all(mDir, ec);
    }
    // Tells only that the fork worked; a server that could not run shows later, as a device that
    // does not open.
    bool started() const { return mPid > 0; }
    std::string logText() const {
        std::string s;
        if (FILE* f = fopen((mDir + "/jackd.log").c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            fclose(f);
        }
        return s;
    }

private:
    std::string mDir, mName;
    pid_t mPid = -1;
};

class JackDummy : public ::testing::TestWithParam<int> {};

TEST_P(JackDummy, CallbackRendersWholeBlocksForEveryFrameTheDeviceTakes) {
    const int period = GetParam();
    const std::string jackd = findJackd();
    if (jackd.empty()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";

    // Declared before the JUCE objects and so destroyed after them: the client lets go of the
    // device while the server still runs.
    PrivateJackServer server(jackd, period);
    ASSERT_TRUE(server.started());
    juce::ScopedJuceInitialiser_GUI juceInit;

    juce::AudioDeviceManager manager;
    AudioDeviceRequest req;
    req.typeName = "JACK";
    req.sampleRate = kRate;
    req.bufferSize = period;
    req.numOutputChannels = 2;
    req.numInputChannels = 2;
    juce::String err = "server did not come up";
    // The server needs time to come up, so the open is tried up to 100 times with 50 ms before
    // each.
    for (int i = 0; i < 100 && err.isNotEmpty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        err = openAudioDevice(manager, req);
    }
    ASSERT_TRUE(err.isEmpty()) << err << "\n" << server.logText();
    juce::AudioIODevice* dev = manager.getCurrentAudioDevice();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->getCurrentBufferSizeSamples(), period);

    engine_core_install_hooks();
    OscIngress ingress;
    ingress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&ingress);
    CorvClock clock;
    JuceAudioCallback cb;
    cb.setCorvClock(&clock);
    cb.initialiseWorld(nullptr, kRate, 2, 2, 16, 1024, 64, 64, 32, 64, 4096, 4, 0, kBlock);
    cb.resume();
    manager.addAudioCallback(&cb);
    EXPECT_EQ(cb.nominalSampleRate(), kRate);

    // Wait on the block counter the way the gateway does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t seen = cb.processCount.load();
    while (seen < 150 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = cb.processCount.load(std::memory_order_acquire);
    }
    ASSERT_GE(seen, 150u) << server.logText();

    // Pause, and let two more callbacks pass so none is mid-render.
    cb.pause();
    const uint32_t at = cb.processCount.load(std::memory_order_acquire);
    while (cb.processCount.load(std::memory_order_acquire) < at + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(cb.processCount.load(std::memory_order_acquire), at + 2);

    const uint64_t engineCallbacks = cb.callbackCount() - 4;
    const uint64_t delivered = engineCallbacks * uint64_t(period);
    // Whole blocks needed to cover the delivered frames, rounded up. For 150 callbacks of 100
    // frames, 15000 are delivered and 118 blocks, 15104 frames, rendered, which leaves 104
    // prefetched. With a period of 256 the two numbers are equal and nothing is left over.
    const uint64_t rendered = (delivered + kBlock - 1) / kBlock * kBlock;
    EXPECT_EQ(clock.engineFrames(), rendered) << engineCallbacks << " engine callbacks of " << period;
    EXPECT_EQ(uint64_t(cb.prefetchCount()), rendered - delivered);

    // The callback leaves the device before the engine's memory is torn down, and the global
    // ingress pointer is cleared before the local object it names goes out of scope.
    manager.removeAudioCallback(&cb);
    manager.closeAudioDevice();
    g_active_ingress.store(nullptr);
    teardown_memory();
}

INSTANTIATE_TEST_SUITE_P(Periods, JackDummy, ::testing::Values(100, 256),
                         [](const auto& info) { return "Period" + std::to_string(info.param); });

}  // namespace
