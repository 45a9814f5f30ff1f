// The answerer that runs while a device switch holds the audio: every
// question that comes meanwhile is answered, the host's own through the
// host's function, the replies are handed on after each take (the gateway
// is parked), and once stop returns no take runs, so the world may go.

#include "audio/SwitchAnswerer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineCoreFixture.h"
#include "Eventually.h"
#include "OscTestCodec.h"

using namespace engine_test;
using namespace std::chrono_literals;

namespace switch_answerer_test {
namespace {

constexpr const char* kHostQuestion = "/corvantine/devices/current";

// What reached the answerer's two ends, written on its thread.
struct Seen {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> delivered;  // token, address
    std::vector<std::pair<uint32_t, std::string>> asked;      // the host's questions
    std::atomic<pid_t> answererTid{0};

    bool deliveredHas(uint32_t token, const std::string& address, int32_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [t, osc] : delivered)
            if (t == token && addressOf(osc) == address && osc_test::parse(osc).i(0) == value) return true;
        return false;
    }
    size_t askedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return asked.size();
    }
};

std::function<void()> deliverTo(Seen& seen) {
    return [&seen] {
        seen.answererTid.store(pid_t(syscall(SYS_gettid)));
        // The replies the takes queued, read as the gateway would send them.
        for (const OutRecord& r : drainOut()) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            seen.delivered.emplace_back(r.sourceId, r.osc);
        }
    };
}

SwitchAnswerer::HostQuestion hostTo(Seen& seen) {
    return [&seen](uint32_t token, const uint8_t* data, uint32_t len) {
        const std::string osc(reinterpret_cast<const char*>(data), len);
        if (addressOf(osc) != kHostQuestion) return false;
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.asked.emplace_back(token, addressOf(osc));
        return true;
    };
}

class SwitchAnswererTest : public EngineCoreTest {
protected:
    void SetUp() override {
        EngineCoreTest::SetUp();
        ASSERT_TRUE(tick(0));
        drainOut();
    }
    void TearDown() override {
        answerer.stop();
        EngineCoreTest::TearDown();
    }
    bool synced(Seen& seen, uint32_t token, int32_t id) {
        return e2e::eventually([&] { return seen.deliveredHas(token, "/synced", id); }, 5000ms, 1ms);
    }
    SwitchAnswerer answerer;
};

// Questions that come one after the other, each once the one before was
// answered, and the host's among them: a take that runs once, or without
// the host's function, or replies never handed on, leaves one unanswered.
TEST_F(SwitchAnswererTest, AnswersEveryQuestionAsItComesAndHandsTheRepliesOn) {
    Seen seen;
    answerer.start(deliverTo(seen), hostTo(seen));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(1).bytes(), 5));
    EXPECT_TRUE(synced(seen, 5, 1));
    ASSERT_TRUE(send(osc_test::Msg(kHostQuestion).bytes(), 6));
    EXPECT_TRUE(e2e::eventually([&] { return seen.askedCount() == 1; }, 5000ms, 1ms));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(2).bytes(), 5));
    EXPECT_TRUE(synced(seen, 5, 2));
    answerer.stop();
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.asked.size(), 1u);
    EXPECT_EQ(seen.asked[0].first, 6u);
    size_t syncs = 0;
    for (const auto& d : seen.delivered) syncs += addressOf(d.second) == "/synced";
    EXPECT_EQ(syncs, 2u) << "each question answered once";
}

// Once stop returns the answerer's thread has ended and no take runs: what
// comes after waits for the next block, which answers it once. A new start
// answers with its own hand-over, also when started again while running.
TEST_F(SwitchAnswererTest, AfterStopNoTakeRunsAndAStartAgainAnswersAgain) {
    Seen first;
    answerer.start(deliverTo(first), hostTo(first));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(1).bytes(), 5));
    ASSERT_TRUE(synced(first, 5, 1));
    const pid_t tid = first.answererTid.load();
    ASSERT_GT(tid, 0);
    answerer.stop();
    // A joined thread's exit wakes its joiner before the kernel has taken
    // its task out of /proc, so the entry may stay a moment after stop.
    EXPECT_TRUE(e2e::eventually([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); },
                                5000ms, 1ms))
        << "the answerer's thread still runs after stop";

    ASSERT_TRUE(send(osc_test::Msg("/sync").i(2).bytes(), 5));
    ASSERT_TRUE(tick(1));
    const std::vector<OutRecord> block = drainOut();
    size_t answered = 0;
    for (const OutRecord& r : block) answered += addressOf(r.osc) == "/synced" && osc_test::parse(r.osc).i(0) == 2;
    EXPECT_EQ(answered, 1u) << "the block answers what came after the stop";
    EXPECT_FALSE(first.deliveredHas(5, "/synced", 2)) << "a take ran after the stop";

    Seen second, third;
    answerer.start(deliverTo(second), hostTo(second));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(3).bytes(), 5));
    EXPECT_TRUE(synced(second, 5, 3));
    answerer.start(deliverTo(third), hostTo(third));
    ASSERT_TRUE(send(osc_test::Msg("/sync").i(4).bytes(), 5));
    EXPECT_TRUE(synced(third, 5, 4));
    EXPECT_FALSE(second.deliveredHas(5, "/synced", 4));
}

// A take in progress when the switch ends (its hand-over slow, say) holds
// the stop: the world it reads must not be destroyed or built again under it.
TEST_F(SwitchAnswererTest, StopWaitsForTheTakeInProgress) {
    std::mutex mutex;
    std::condition_variable cv;
    bool inTake = false, released = false;
    std::atomic<bool> stopped{false};
    answerer.start([&] {
        drainOut();
        std::unique_lock<std::mutex> lock(mutex);
        inTake = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, e2e::scaled(5000ms), [&] { return inTake; }));
    }
    std::thread stopper([&] {
        answerer.stop();
        stopped.store(true);
    });
    // Given the time a stop that did not wait would need to return.
    EXPECT_FALSE(e2e::eventually([&] { return stopped.load(); }, 200ms, 1ms)) << "stop returned during a take";
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    cv.notify_all();
    stopper.join();
    EXPECT_TRUE(stopped.load());
}

}  // namespace
}  // namespace switch_answerer_test
