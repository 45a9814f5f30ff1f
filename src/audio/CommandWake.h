// Lets the headless render thread sleep to its next block and still wake for
// a question that arrives meanwhile: it arms the word before it sleeps, and
// whoever puts a question in the inbound ring wakes it only while it is armed.
// A producer pays one locked instruction a message; a wake happens only for
// the first command of a wait. A command that finds the word unarmed marks
// it wanted, so that a thread which sleeps unarmed while no client talks to
// it learns that one does.
#pragma once

#include <atomic>
#include <cstdint>

class CommandWake {
public:
    // Any thread, after a command entered the inbound ring.
    void notify() noexcept;

    // The render thread: sleeps until deadlineNs (CLOCK_MONOTONIC) or until
    // a command comes. `pending` tells whether one waits already; it is asked
    // after arming, so a command that came just before is never slept past.
    // True when a command ended the wait.
    bool waitUntil(int64_t deadlineNs, bool (*pending)()) noexcept;

    // The render thread: whether a command came since it last asked while
    // the word was not armed.
    bool takeWanted() noexcept;

private:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kWaiting = 1;
    static constexpr uint32_t kWanted = 2;
    std::atomic<uint32_t> mWord{kIdle};
};
