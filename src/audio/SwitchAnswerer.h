// While a device switch holds the audio stopped, the questions that need no
// block ("/sync", "/status", "/version", the queries, and the host's own
// "/corvantine/devices/current") are still answered, from the world as the
// last block left it, as they are between blocks, whatever other callers'
// commands wait ahead of them; everything else waits in the inbound ring
// for the world that runs next, and so does every later command of its
// caller. A switch can last seconds (a device that takes long to refuse to
// open): a client should not take that for a server that is gone.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SwitchAnswerer {
public:
    SwitchAnswerer() = default;
    ~SwitchAnswerer() { stop(); }
    SwitchAnswerer(const SwitchAnswerer&) = delete;
    SwitchAnswerer& operator=(const SwitchAnswerer&) = delete;

    // A host question answered on the answerer's thread: true when it was one.
    using HostQuestion = std::function<bool(uint32_t token, const uint8_t* data, uint32_t len)>;

    // Once no block runs nor can start. `deliver`, when set, sends what the
    // answers queued, for a gateway that cannot while the switch runs.
    void start(std::function<void()> deliver, HostQuestion hostQuestion = {});
    // Returns once no take runs: before the world is destroyed or built
    // again, and before the audio runs again.
    void stop();

private:
    void run();

    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStop = false;
    std::function<void()> mDeliver;
    HostQuestion mHostQuestion;
};
