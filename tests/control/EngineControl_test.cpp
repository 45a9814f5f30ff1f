// The "/corvantine/" verbs through an in-process engine: what each answers,
// how optional arguments fall back, and what is ignored without an answer.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CorvantineEngine.h"
#include "HeadlessEngine.h"
#include "OscTestCodec.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace engine_control_test {

namespace {

struct Control : HeadlessEngine {
    void TearDown() override {
        HeadlessEngine::TearDown();
        std::filesystem::remove_all(dir);
    }

    // What `packet` is answered with: everything that came before the
    // answer to a /sync sent after it (the engine answers in order), and at
    // least `expected` messages, so that a surplus or a stray answer shows.
    std::vector<osc_test::Parsed> answers(const std::string& packet, size_t expected) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            replies.clear();
        }
        send(packet);
        send(Msg("/sync").i(kMarker).bytes());
        std::vector<osc_test::Parsed> out;
        bool marked = false;
        const auto collect = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            out.clear();
            marked = false;
            for (const auto& r : replies) {
                osc_test::Parsed p = osc_test::parse(r);
                if (p.address == "/synced" && p.tags == ",i" && p.i(0) == kMarker) marked = true;
                else out.push_back(std::move(p));
            }
            return marked && out.size() >= expected;
        };
        EXPECT_TRUE(e2e::eventually(collect, 3s, 1ms)) << "no answer to the marker after " << osc_test::parse(packet).address;
        return out;
    }
    static constexpr int32_t kMarker = 7301;
    bool subscribersBecome(bool wanted) {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (engine.egress().hasNotifySubscribers() != wanted && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return engine.egress().hasNotifySubscribers() == wanted;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return replies.size();
    }

    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corv-control-" + std::to_string(::getpid()));
};

}  // namespace

TEST_F(Control, NotifyAnswersTheVersionThenTheState) {
    const auto r = answers(Msg("/corvantine/notify").bytes(), 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].address, "/corvantine/notify.reply");
    EXPECT_EQ(r[0].tags, ",is");
    EXPECT_EQ(r[0].i(0), 1);
    EXPECT_EQ(r[0].s(1), "0.71.0");
    EXPECT_EQ(r[1].address, "/corvantine/statechange");
    EXPECT_EQ(r[1].s(0), "running");
    EXPECT_EQ(r[1].s(1), "snapshot");
    EXPECT_TRUE(engine.egress().hasNotifySubscribers());
    EXPECT_TRUE(answers(Msg("/corvantine/notify/unregister").bytes(), 0).empty());
    EXPECT_TRUE(subscribersBecome(false));
    answers(Msg("/corvantine/notify").bytes(), 2);
    EXPECT_TRUE(subscribersBecome(true));
    EXPECT_TRUE(answers(Msg("/corvantine/notify/clear").bytes(), 0).empty());
    EXPECT_TRUE(subscribersBecome(false));
}

TEST_F(Control, RecordStartFallsBackToWav24AndSkipsMistypedSlots) {
    std::filesystem::create_directories(dir);  // the recorder makes no folders
    const std::string path = (dir / "a.wav").string();
    // The int32 is no format: the format keeps "wav" and the int is the depth.
    auto r = answers(Msg("/corvantine/record/start").s(path).i(16).bytes(), 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].address, "/corvantine/record/start.reply");
    EXPECT_EQ(r[0].i(0), 1);
    EXPECT_EQ(r[0].s(1), path);
    r = answers(Msg("/corvantine/record/stop").bytes(), 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].i(0), 1);

    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    const std::string plain = (dir / "b.wav").string();
    answers(Msg("/corvantine/record/start").s(plain).bytes(), 1);
    answers(Msg("/corvantine/record/stop").bytes(), 1);
    f = sf_open(plain.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24) << "only a path: wav at 24 bits";

    // No path at all: the reply says that the path is what is missing.
    r = answers(Msg("/corvantine/record/start").bytes(), 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].i(0), 0);
    EXPECT_EQ(r[0].s(1), "no path given: name the file to record to (the first argument)");
}

TEST_F(Control, WhatIsNotAVerbIsIgnoredWithoutAnAnswer) {
    const std::vector<std::string> ignored = {
        Msg("/corvantine/nonsense").bytes(),
        Msg("/corvantine/notify/extra").bytes(),
        Msg("/corvantine/clock/offset").bytes(),         // no float: nothing happens
        Msg("/corvantine/clock/offset").s("1").bytes(),
        Msg("/corvantine/record/stop").tag('i').bytes(),  // a tag without its data
        std::string("/corvantine/\0\0\0\0", 16),            // shorter than 20 bytes
    };
    for (const std::string& packet : ignored)
        EXPECT_TRUE(answers(packet, 0).empty()) << osc_test::parse(packet).address;
    EXPECT_FALSE(engine.egress().hasNotifySubscribers());
}

}  // namespace engine_control_test
