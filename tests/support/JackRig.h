#pragma once

// A private JACK server on its dummy back end, and a JACK client of the
// test's own that records what other clients play. The server has a name no
// other process uses and is stopped by its pid; the client reaches libjack
// through dlopen, as the device layer does.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "ToneProbe.h"

namespace e2e {

std::string findJackd();

class PrivateJackServer {
public:
    // clientTimeoutMs: the server's client timeout (-t). A client that
    // closes while the server ends is waited for twice as long.
    PrivateJackServer(const std::string& jackd, int rate, int period, const std::string& tag,
                      int clientTimeoutMs = 10000);
    ~PrivateJackServer();
    PrivateJackServer(const PrivateJackServer&) = delete;
    PrivateJackServer& operator=(const PrivateJackServer&) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    // True once a client can connect.
    bool waitReady(std::chrono::milliseconds timeout);
    const std::string& name() const { return mName; }
    // "JACK_DEFAULT_SERVER=<name>", for a child's environment.
    std::string envEntry() const { return "JACK_DEFAULT_SERVER=" + mName; }
    std::string logText() const;
    // Ends the server as a user's kill does (SIGTERM: its clients are told
    // it went away) and waits for it; true once it has ended.
    bool stop();
    // Starts it again under the same name, rate and period; or at another
    // rate, as a user who restarts it with other settings does.
    bool restart();
    bool restartAt(int rate);
    // Stops and resumes the whole server (SIGSTOP, SIGCONT): a device that
    // only pauses.
    void pause();
    void resume();
    // Ends a paused server where it stands: SIGTERM, then SIGCONT so that
    // it takes it, and waits for its end; true once it has ended. A device
    // step held in a call on it meets the end in that call.
    bool endPaused();

private:
    void launch();
    bool end(bool paused);

    std::string mDir, mName, mJackd;
    int mRate = 0, mPeriod = 0, mClientTimeoutMs = 10000;
    pid_t mPid = -1;
};

class JackRecorder {
public:
    JackRecorder() = default;
    ~JackRecorder();
    JackRecorder(const JackRecorder&) = delete;
    JackRecorder& operator=(const JackRecorder&) = delete;

    // Connects to the named server with two input ports.
    bool open(const std::string& serverName, const std::string& clientName);
    // Output ports of every other client except "system", sorted by name.
    std::vector<std::string> foreignOutputPorts() const;
    // Connects the ports to the two inputs in turn; true when all connected.
    bool connectFrom(const std::vector<std::string>& ports);
    // Records both inputs for this long, in real time.
    bool record(std::chrono::milliseconds length, std::vector<float>& left, std::vector<float>& right);
    // Records short stretches until both inputs have carried a sample
    // other than zero: what was connected has reached the recorder. False
    // when that does not happen within the timeout.
    bool waitForSignal(std::chrono::milliseconds timeout);
    int sampleRate() const;

    // Called by the process callback.
    void process(uint32_t frames);

private:
    void* mLib = nullptr;
    void* mClient = nullptr;
    void* mPorts[2] = {nullptr, nullptr};
    std::vector<float> mBuf[2];
    std::atomic<size_t> mWritten{0};
    std::atomic<bool> mRecording{false};
};

// A JACK client of the test's own that plays a sine on one output port,
// for what a server hears at its inputs.
class JackTonePlayer {
public:
    JackTonePlayer() = default;
    ~JackTonePlayer();
    JackTonePlayer(const JackTonePlayer&) = delete;
    JackTonePlayer& operator=(const JackTonePlayer&) = delete;

    bool open(const std::string& serverName, const std::string& clientName, float frequency, float amplitude);
    // Connects the output to another client's input port ("client:port").
    bool connectTo(const std::string& port);

    // Called by the process callback.
    void process(uint32_t frames);

private:
    void* mClient = nullptr;
    void* mPort = nullptr;
    double mPhase = 0.0;
    double mStep = 0.0;
    float mAmplitude = 0.f;
};

// Both channels of a tone recorded in takes, and each channel's figures
// between dropouts over all of its takes.
struct StereoTakes {
    std::vector<std::vector<float>> takes[2];
    CleanTone tone[2];
    bool recorded = true;  // false when a take did not fill in time
};

// Records takes of `length` until both channels' clean tone holds more than
// `periods` periods, `most` takes at most. Without real-time priority a
// loaded machine can cost the JACK graph a cycle, and the recorder then
// gets a period or a few of silence that the playing client has no count
// of; across such a hole the cycles would count as one long period, and its
// samples as missing periods. A dropout is a silence of at least one JACK
// period of `period` frames; stretches shorter than ten milliseconds are
// not judged.
StereoTakes recordCleanTone(JackRecorder& recorder, std::chrono::milliseconds length, size_t period, size_t periods,
                            int most);

}  // namespace e2e
