// One UDP client asking "/status" every 50 ms and timing every answer:
// whether the questions asked while a device was gone or stalled were
// answered meanwhile, and how fast.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "OscTestCodec.h"
#include "ServerProcess.h"

namespace e2e {

// The answers come in the order asked.
class StatusProbe {
public:
    using Clock = std::chrono::steady_clock;

    explicit StatusProbe(int port) : mPort(port) {}
    ~StatusProbe() { finish(); }

    void start() {
        mSender = std::thread([this] {
            while (!mStop.load()) {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mAsked.push_back(Clock::now());
                }
                mClient.send(mPort, osc_test::Msg("/status").bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        mReceiver = std::thread([this] {
            while (!mStopReceiving.load()) {
                const auto packet = mClient.receive(std::chrono::milliseconds(50));
                if (!packet || osc_test::parse(*packet).address != "/status.reply") continue;
                std::lock_guard<std::mutex> lock(mMutex);
                if (mAsked.empty()) continue;
                mAnswers.push_back({mAsked.front(), Clock::now()});
                mAsked.pop_front();
            }
        });
    }
    void finish() {
        mStop.store(true);
        if (mSender.joinable()) mSender.join();
        if (mReceiver.joinable()) {
            // What was asked last is answered before the receiver stops.
            eventually([this] { return unanswered() == 0; }, std::chrono::seconds(5), std::chrono::milliseconds(20));
            mStopReceiving.store(true);
            mReceiver.join();
        }
    }
    size_t unanswered() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAsked.size();
    }
    // The slowest answer to a question asked between the two moments, and
    // whether every such question was answered before `by`.
    struct Span {
        double slowestMs = 0;
        size_t asked = 0;
        bool answeredBefore = true;
    };
    Span between(Clock::time_point from, Clock::time_point until, Clock::time_point by) {
        std::lock_guard<std::mutex> lock(mMutex);
        Span s;
        for (const auto& a : mAnswers) {
            if (a.asked < from || a.asked >= until) continue;
            ++s.asked;
            s.slowestMs = std::max(s.slowestMs, std::chrono::duration<double, std::milli>(a.answered - a.asked).count());
            s.answeredBefore = s.answeredBefore && a.answered < by;
        }
        for (const auto& t : mAsked)
            if (t >= from && t < until) s.answeredBefore = false;
        return s;
    }

private:
    struct Answer {
        Clock::time_point asked, answered;
    };
    int mPort;
    UdpClient mClient;
    std::thread mSender, mReceiver;
    std::atomic<bool> mStop{false}, mStopReceiving{false};
    std::mutex mMutex;
    std::deque<Clock::time_point> mAsked;
    std::vector<Answer> mAnswers;
};

}  // namespace e2e
