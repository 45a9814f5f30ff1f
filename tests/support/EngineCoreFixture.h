#pragma once

// An engine core brought up in process memory the way the audio callback
// does it (world-option words, then the bring-up hook), driven by calling
// the block function by hand. The outbound reply ring is read back here.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "layout/CorvLayout.h"
#include "block/BlockProcessor.h"
#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "lanes/CoreRings.h"
#include "lanes/ReplyRing.h"
#include "block/CoreEntry.h"

namespace engine_test {

inline constexpr double kRate = 48000.0;
inline constexpr uint32_t kBlock = 128;
// An NTP time of the present era: above 2^31 seconds, so its 32.32 form has the top bit set.
inline constexpr double kT0 = 3900000000.0;
inline double blockStart(int k) { return kT0 + double(k) * kBlock / kRate; }

inline CvWorldOptions smallOptions() {
    CvWorldOptions o{};
    o.num_buffers = 16;
    o.max_nodes = 1024;
    o.max_graph_defs = 64;
    o.max_wire_bufs = 64;
    o.num_audio_bus_channels = 32;
    o.num_input_bus_channels = 2;
    o.num_output_bus_channels = 2;
    o.num_control_bus_channels = 64;
    o.buf_length = kBlock;
    o.real_time_memory_size = 4096;
    o.num_rgens = 4;
    return o;
}

struct OutRecord {
    uint32_t sourceId;
    uint32_t route;
    std::string osc;
};

inline void collectOut(void* ctx, uint32_t src, uint32_t route, const uint8_t* osc, uint32_t len,
                       int32_t) {
    static_cast<std::vector<OutRecord>*>(ctx)->push_back(
        {src, route, std::string(reinterpret_cast<const char*>(osc), len)});
}

// The audio thread's replies as the gateway takes them: the reply ring,
// then what waited beside it for room.
inline std::vector<OutRecord> drainOut() {
    std::vector<OutRecord> v;
    cv_egress_rt_drain(collectOut, &v, 0);
    cv_egress_held_drain(collectOut, &v);
    return v;
}

// The host side's non-real-time egress lane.
inline std::vector<OutRecord> drainNrtOut() {
    std::vector<OutRecord> v;
    cv_egress_nrt_drain(collectOut, &v, 0);
    return v;
}

inline std::string addressOf(const std::string& osc) { return std::string(osc.c_str()); }

// Text of a "/corvantine/debug" message.
inline std::string debugText(const OutRecord& r) {
    if (addressOf(r.osc) != "/corvantine/debug" || r.osc.size() < 24) return {};
    return std::string(r.osc.c_str() + 24);
}

inline std::vector<std::string> logLines(const std::vector<OutRecord>& recs) {
    std::vector<std::string> lines;
    for (const auto& r : recs)
        if (addressOf(r.osc) == "/corvantine/debug") lines.push_back(debugText(r));
    return lines;
}

inline bool anyLineContains(const std::vector<std::string>& lines, const std::string& s) {
    for (const auto& l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

inline bool send(const std::string& osc, uint32_t token = 0) {
    return cv_ingress_write(osc.data(), osc.size(), token);
}

// While it lives, every block the engine runs records the render time it
// was given, in order; the engine's own hooks come back with its end.
class BlockTimes {
public:
    BlockTimes() {
        times().clear();
        CvEngineCoreHooks hooks;
        hooks.bringUp = [](double rate) { init_memory(rate); };
        hooks.runBlock = [](double ntp, uint32_t outs, uint32_t ins) {
            times().push_back(ntp);
            return process_audio(ntp, outs, ins);
        };
        hooks.takeCommands = take_commands_between_blocks;
        cv_set_engine_core_hooks(hooks);
    }
    ~BlockTimes() { engine_core_install_hooks(); }
    BlockTimes(const BlockTimes&) = delete;
    BlockTimes& operator=(const BlockTimes&) = delete;
    // Written by the thread that runs the blocks: read it once they stopped.
    static std::vector<double>& times() {
        static std::vector<double> t;
        return t;
    }
};

inline PerformanceMetrics& metrics() { return *CorvLayout_Metrics(); }
inline ControlPointers& control() { return *CorvLayout_Control(); }

class EngineCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine_core_install_hooks();
        options = smallOptions();
        configure(options);
        cv_init(&options, kRate);
        ingress.setDefault(cv_synth_default_route, nullptr);
        g_active_ingress.store(&ingress);
        bringUpLog = drainOut();
    }
    void TearDown() override {
        g_active_ingress.store(nullptr);
        teardown_memory();
    }
    virtual void configure(CvWorldOptions&) {}

    bool tick(int k) { return cv_tick(blockStart(k), 2, 2); }

    CvWorldOptions options{};
    OscIngress ingress;
    std::vector<OutRecord> bringUpLog;
};

}  // namespace engine_test
