#include "audio/SwitchAnswerer.h"

#include <pthread.h>

#include <chrono>

#include "block/BlockProcessor.h"

namespace switch_answerer_file {
namespace {

// How long a question waits at most: far below what a client would take
// for silence, far above what the takes cost.
constexpr auto kPoll = std::chrono::milliseconds(2);

bool askHost(void* ctx, uint32_t token, const uint8_t* data, uint32_t len) {
    return (*static_cast<const SwitchAnswerer::HostQuestion*>(ctx))(token, data, len);
}

}  // namespace
}  // namespace switch_answerer_file

void SwitchAnswerer::start(std::function<void()> deliver, HostQuestion hostQuestion) {
    stop();
    mDeliver = std::move(deliver);
    mHostQuestion = std::move(hostQuestion);
    mStop = false;
    mThread = std::thread([this] {
        pthread_setname_np(pthread_self(), "SwitchAnswerer");
        run();
    });
}

void SwitchAnswerer::stop() {
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    mThread.join();
    mDeliver = nullptr;
    mHostQuestion = nullptr;
}

void SwitchAnswerer::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
        lock.unlock();
        // A take answers up to a block's share; what is left is the next one's.
        if (mHostQuestion)
            (void)take_commands_while_stopped(&switch_answerer_file::askHost, &mHostQuestion);
        else
            (void)take_commands_while_stopped();
        if (mDeliver) mDeliver();
        lock.lock();
        mWake.wait_for(lock, switch_answerer_file::kPoll, [this] { return mStop; });
    }
}
