#include "audio/CommandWake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

namespace command_wake_file {
namespace {

uint32_t* futexWord(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

}  // namespace
}  // namespace command_wake_file

void CommandWake::notify() noexcept {
    // A read-modify-write of the word, so that the ring write and the
    // sleeper's arming are ordered on the word itself: either this sees the
    // word armed, or the sleeper's arming comes after it in the word's order
    // and its look at the ring sees the write. (A fence and a load would do
    // the same; the thread checker follows only this form.)
    const uint32_t word = mWord.fetch_or(0, std::memory_order_seq_cst);
    if (word == kIdle) {
        // Once, not every message: the render thread reads the line each block.
        uint32_t idle = kIdle;
        mWord.compare_exchange_strong(idle, kWanted, std::memory_order_relaxed);
        return;
    }
    if (word != kWaiting) return;
    if (mWord.exchange(kIdle, std::memory_order_acq_rel) != kWaiting) return;
    syscall(SYS_futex, command_wake_file::futexWord(mWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool CommandWake::takeWanted() noexcept {
    if (mWord.load(std::memory_order_relaxed) != kWanted) return false;
    uint32_t wanted = kWanted;
    return mWord.compare_exchange_strong(wanted, kIdle, std::memory_order_relaxed);
}

bool CommandWake::waitUntil(int64_t deadlineNs, bool (*pending)()) noexcept {
    using namespace command_wake_file;
    mWord.exchange(kWaiting, std::memory_order_seq_cst);
    if (pending && pending()) {
        mWord.store(kIdle, std::memory_order_relaxed);
        return true;
    }
    const timespec until{static_cast<time_t>(deadlineNs / 1000000000LL), static_cast<long>(deadlineNs % 1000000000LL)};
    for (;;) {
        // An absolute CLOCK_MONOTONIC deadline: the bitset form takes one.
        const long rc = syscall(SYS_futex, futexWord(mWord), FUTEX_WAIT_BITSET_PRIVATE, kWaiting, &until, nullptr,
                                FUTEX_BITSET_MATCH_ANY);
        if (mWord.load(std::memory_order_acquire) != kWaiting) return true;
        if (rc == 0 || errno == EINTR) continue;  // a stray wake, or a signal: the word says no command yet
        break;                                    // the deadline
    }
    // A command that came as the deadline passed has already disarmed the word.
    return mWord.exchange(kIdle, std::memory_order_acq_rel) != kWaiting;
}
