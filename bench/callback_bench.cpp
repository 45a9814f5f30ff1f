// Device-callback cost: the overhead per engine block with an empty world,
// and the worst single block over 10,000 blocks with a loaded world.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "clock/CorvClock.h"
#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "lanes/CoreRings.h"
#include "audio/JuceAudioCallback.h"

namespace {

constexpr int kRate = 48000;
// At 48 kHz a block of 128 frames lasts 128 / 48000 s, about 2.67 ms.
constexpr int kBlock = 128;

// A device with no hardware behind it: it only answers the callback's questions about format, and
// the benchmark itself makes the calls that a driver would make.
class BenchDevice : public juce::AudioIODevice {
public:
    explicit BenchDevice(int buf) : juce::AudioIODevice("bench", "Bench"), mBuf(buf) {}
    juce::StringArray getOutputChannelNames() override { return {"L", "R"}; }
    juce::StringArray getInputChannelNames() override { return {"in1", "in2"}; }
    juce::Array<double> getAvailableSampleRates() override { return {double(kRate)}; }
    juce::Array<int> getAvailableBufferSizes() override { return {mBuf}; }
    int getDefaultBufferSize() override { return mBuf; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return mBuf; }
    double getCurrentSampleRate() override { return kRate; }
    int getCurrentBitDepth() override { return 32; }
    // A bit mask, not a count: 3 is binary 11, so channels 0 and 1 are active, matching the two
    // channel pointers that call() passes.
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    int mBuf;
};

// Only one may live at a time, since each sets the global ingress pointer and tears down the
// engine's memory at its end. Members are destroyed in reverse order, so cb goes before the
// ingress, clock and device whose addresses were handed out.
struct Rig {
    Rig() {
        engine_core_install_hooks();
        ingress.setDefault(cv_synth_default_route, nullptr);
        g_active_ingress.store(&ingress);
        cb.setCorvClock(&clock);
        cb.initialiseWorld(nullptr, kRate, 2, 2, 16, 1024, 64, 64, 128, 64, 8192, 4, 0, kBlock);
        cb.audioDeviceAboutToStart(&dev);
        cb.resume();
        // Runs the first blocks and discards their replies here, so that start-up work stays out
        // of the measurements.
        for (int i = 0; i < 8; ++i) call();
        drain();
    }
    ~Rig() {
        // Cleared while the ingress member still exists, so the global never points at a destroyed
        // object.
        g_active_ingress.store(nullptr);
        teardown_memory();
    }
    void call() {
        // Each vector holds one channel after the other: samples 0 to 127 are the first, 128 to
        // 255 the second.
        const float* ins[2] = {in.data(), in.data() + kBlock};
        float* outs[2] = {out.data(), out.data() + kBlock};
        cb.audioDeviceIOCallbackWithContext(ins, 2, outs, 2, kBlock, {});
    }
    void send(const std::string& m) { cv_ingress_write(m.data(), m.size(), 0); }
    static void drain() {
        cv_egress_rt_drain([](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}, nullptr, 0);
    }

    BenchDevice dev{kBlock};
    CorvClock clock;
    OscIngress ingress;
    JuceAudioCallback cb;
    // Counted by the empty-world benchmark alone; call() leaves it as it is.
    uint32_t calls = 0;
    std::vector<float> in = std::vector<float>(2 * kBlock, 0.1f);
    std::vector<float> out = std::vector<float>(2 * kBlock);
};

void BM_CallbackEmptyWorld(benchmark::State& state) {
    Rig rig;
    for (auto _ : state) {
        rig.call();
        benchmark::DoNotOptimize(rig.out.data());
        // Drains on every 1024th call. This falls inside the timed loop, but its cost is spread
        // over those calls.
        if ((++rig.calls & 1023) == 0) Rig::drain();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallbackEmptyWorld);

// 64 voices of sine through an input mix to the output.
void BM_CallbackLoadedWorstBlock(benchmark::State& state) {
    Rig rig;
    qxgf::Def def("voice");
    def.control(440.f, "freq");
    int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl), def.k(0.f)}, {qxgf::kAudio});
    // Reads two channels from bus 2 on; only the second, output 1, goes on to Out, beside the
    // sine.
    int in = def.unit("In", qxgf::kAudio, {def.k(2.f)}, {qxgf::kAudio, qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc), qxgf::U(in, 1)}, {});
    rig.send(osc_test::Msg("/d_recv").b(qxgf::file({def})).bytes());
    // Nodes 1000 to 1063, at 100 to 163 Hz.
    for (int v = 0; v < 64; ++v)
        rig.send(osc_test::Msg("/s_new").s("voice").i(1000 + v).i(0).i(0).s("freq").f(100.f + v).bytes());
    // The commands are only queued so far; these blocks let the engine take them before timing
    // starts.
    for (int i = 0; i < 8; ++i) rig.call();
    Rig::drain();

    for (auto _ : state) {
        double worst = 0.0;
        for (int b = 0; b < 10000; ++b) {
            const auto t0 = std::chrono::steady_clock::now();
            rig.call();
            const auto t1 = std::chrono::steady_clock::now();
            worst = std::max(worst, std::chrono::duration<double, std::micro>(t1 - t0).count());
            // Outside the t0 to t1 window, so a drain never counts towards the worst block.
            if ((b & 1023) == 0) Rig::drain();
        }
        state.counters["worst_block_us"] = worst;
        // The time one block may take: 128 * 1e6 / 48000, about 2667 microseconds.
        state.counters["budget_us"] = kBlock * 1e6 / kRate;
    }
}
// One iteration is already the full 10,000 blocks, so the reported time is for the whole pass and
// the result is in the counters.
BENCHMARK(BM_CallbackLoadedWorstBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
