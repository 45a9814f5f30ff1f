// One UDP client sending "/sync" and "/status" in turn at a steady pace and
// noting every answer: the load under which a device event must lose no
// command. A refusal ("/fail") names the command and says why; one that
// says nothing is counted apart, as a fault of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "OscTestCodec.h"
#include "ServerProcess.h"

namespace e2e {

class PacedClient {
public:
    PacedClient(int port, int id, std::chrono::milliseconds pace = std::chrono::milliseconds(5))
        : mPort(port), mBase(id * 10000000), mPace(pace) {}
    ~PacedClient() { finish(); }
    PacedClient(const PacedClient&) = delete;
    PacedClient& operator=(const PacedClient&) = delete;

    void start() {
        mSender = std::thread([this] {
            for (int n = 0; !mStop.load(); ++n) {
                if (n % 2 == 0) {
                    const int id = mBase + n;
                    {
                        std::lock_guard<std::mutex> lk(mMutex);
                        mSyncsSent.insert(id);
                    }
                    mClient.send(mPort, osc_test::Msg("/sync").i(id).bytes());
                } else {
                    mStatusSent.fetch_add(1);
                    mClient.send(mPort, osc_test::Msg("/status").bytes());
                }
                std::this_thread::sleep_for(mPace);
            }
        });
        mReceiver = std::thread([this] {
            while (!mStopReceiving.load()) {
                const auto packet = mClient.receive(std::chrono::milliseconds(50));
                if (!packet) continue;
                const osc_test::Parsed p = osc_test::parse(*packet);
                std::lock_guard<std::mutex> lk(mMutex);
                if (p.address == "/synced") {
                    mSyncsAnswered.insert(p.i(0));
                } else if (p.address == "/status.reply") {
                    ++mStatusAnswered;
                } else if (p.address == "/fail") {
                    if (p.s(1).empty()) ++mBareRefusals;
                    if (p.s(0) == "/status") ++mStatusAnswered;
                    if (p.s(0) == "/sync") ++mSyncRefusals;
                    ++mRefusals;
                }
            }
        });
    }
    void stopSending() {
        mStop.store(true);
        if (mSender.joinable()) mSender.join();
    }
    void finish() {
        stopSending();
        mStopReceiving.store(true);
        if (mReceiver.joinable()) mReceiver.join();
    }
    // Commands sent and not (yet) answered in any way.
    int unanswered() {
        std::lock_guard<std::mutex> lk(mMutex);
        int missing = 0;
        for (int id : mSyncsSent) missing += mSyncsAnswered.count(id) == 0 ? 1 : 0;
        const int statusMissing = mStatusSent.load() - mStatusAnswered;
        // A refused "/sync" carries no id: it counts against the missing ones.
        return missing - mSyncRefusals + statusMissing;
    }
    int sent() {
        std::lock_guard<std::mutex> lk(mMutex);
        return int(mSyncsSent.size()) + mStatusSent.load();
    }
    int refusals() {
        std::lock_guard<std::mutex> lk(mMutex);
        return mRefusals;
    }
    int bareRefusals() {
        std::lock_guard<std::mutex> lk(mMutex);
        return mBareRefusals;
    }

private:
    int mPort;
    int mBase;
    std::chrono::milliseconds mPace;
    UdpClient mClient;
    std::thread mSender, mReceiver;
    std::atomic<bool> mStop{false}, mStopReceiving{false};
    std::atomic<int> mStatusSent{0};
    std::mutex mMutex;
    std::set<int> mSyncsSent, mSyncsAnswered;
    int mStatusAnswered = 0;
    int mRefusals = 0;
    int mSyncRefusals = 0;
    int mBareRefusals = 0;
};

}  // namespace e2e
