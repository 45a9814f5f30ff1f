/*
 * Runs device work in order on one background thread, and takes a recursive mutex by bounded
 * polling. post queues under the queue's mutex and starts the thread on first use; loop runs tasks
 * with that mutex released, so a task may post another. stop sets the flag and empties the queue
 * under the same mutex, then waits for loop to report its end before joining.
 */
#include "devices/DeviceTasks.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace device_tasks_file {
namespace {

std::atomic<bool> gDeviceWorkEnded{false};

}  // namespace
}  // namespace device_tasks_file

void setDeviceWorkEnded(bool ended) { device_tasks_file::gDeviceWorkEnded.store(ended); }

bool deviceWorkEnded() { return device_tasks_file::gDeviceWorkEnded.load(); }

bool tryAcquireGate(std::unique_lock<std::recursive_mutex>& lock, std::recursive_mutex& gate, int attempts,
                    int sleepMs) {
    if (lock.owns_lock()) lock.unlock();
    lock = std::unique_lock<std::recursive_mutex>(gate, std::defer_lock);
    for (int i = 0; i < attempts; ++i) {
        if (lock.try_lock()) return true;
        if (sleepMs > 0) {
            timespec ts{sleepMs / 1000, long(sleepMs % 1000) * 1000000L};
            // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only
            // the rest; 1500 ms starts as 1 s and 500000000 ns.
            while (nanosleep(&ts, &ts) != 0) {
            }
        }
    }
    return false;
}

void DeviceTaskQueue::post(Task task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Checked under the mutex stop holds while setting the flag, so no task slips in after the
        // queue was emptied.
        if (mStop.load()) return;
        mTasks.push_back(std::move(task));
        if (!mThread.joinable())
            mThread = std::thread([this] {
                pthread_setname_np(pthread_self(), "DeviceTasks");
                loop();
            });
    }
    mCv.notify_one();
}

bool DeviceTaskQueue::stop(std::chrono::milliseconds wait) {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop.store(true);
        dropped.swap(mTasks);
    }
    mCv.notify_all();
    // A task may call stop on its own thread, which cannot join itself; the thread stays joinable
    // for a later stop.
    if (!mThread.joinable() || mThread.get_id() == std::this_thread::get_id()) return true;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (wait == std::chrono::milliseconds::max())
            mEndedCv.wait(lock, [this] { return mEnded; });
        else if (!mEndedCv.wait_for(lock, wait, [this] { return mEnded; })) {
            lock.unlock();
            mThread.detach();
            return false;
        }
    }
    mThread.join();
    return true;
}

bool DeviceTaskQueue::threadStarted() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mThread.joinable();
}

void DeviceTaskQueue::loop() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mCv.wait(lock, [this] { return mStop.load() || !mTasks.empty(); });
            // An empty queue here means stop was called, since the wait otherwise ends only with a
            // task.
            if (mTasks.empty()) {
                mEnded = true;
                mEndedCv.notify_all();
                return;
            }
            task = std::move(mTasks.front());
            mTasks.pop_front();
        }
        // A failing task must not take the queue (or the process) with it.
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[device-task] task failed: %s\n", e.what());
        } catch (...) {
            std::fputs("[device-task] task failed: unknown exception\n", stderr);
        }
    }
}
