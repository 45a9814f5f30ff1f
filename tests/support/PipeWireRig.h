#pragma once

// A private PipeWire daemon with WirePlumber and a null sink named
// "corv-null-sink", in runtime, config and state folders of its own, with a
// session bus of its own. Every process is stopped by its pid. The graph is
// looked at, and the sink recorded, with PipeWire's own command-line tools.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace e2e {

// Empty when a PipeWire program the rig needs is missing.
std::string missingPipeWireTool();

class PipeWireRig {
public:
    PipeWireRig();
    ~PipeWireRig();
    PipeWireRig(const PipeWireRig&) = delete;
    PipeWireRig& operator=(const PipeWireRig&) = delete;

    // Starts pipewire, then wireplumber, and waits until the session manager
    // has made the null sink the default; false with the logs in `why`.
    bool start(std::chrono::milliseconds timeout, std::string& why);
    // Stops wireplumber and pipewire (in that order); the folders stay.
    void stopDaemons();
    bool daemonRunning() const { return mPipeWire > 0; }

    // "NAME=value" entries that put a child on this daemon.
    std::vector<std::string> env() const;
    // Runs a PipeWire tool against this daemon; its standard output.
    std::string run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Records at least this many frames of the null sink's monitor (or what
    // comes within the timeout) as 32-bit float stereo at 48 kHz into a WAV
    // file in the rig's folder; its path, empty on failure.
    std::string recordSink(size_t frames, std::chrono::milliseconds timeout) const;
    std::string logText() const;
    const std::string& dir() const { return mDir; }

private:
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& log) const;

    std::string mDir;
    pid_t mDbus = -1;
    pid_t mPipeWire = -1;
    pid_t mWirePlumber = -1;
};

// Reads a WAV file's channels, deinterleaved; false when unreadable.
bool readWav(const std::string& path, std::vector<std::vector<float>>& channels, int& rate);

}  // namespace e2e
