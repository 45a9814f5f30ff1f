#pragma once

// What the voice benchmarks share: the standard voice's definition, a world
// of many synths rendered block by block in the benchmark's own process, the
// render thread's CPU read from outside, and a thread that runs blocks at the
// server's block deadlines, sleeping between, as the headless driver does.

#include "coreside/HostHeap.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "QX_World.h"
#include "synth/server/QX_WorldImpl.h"
#include "synth/server/QX_WorldOptions.h"

#include "QXgfWriter.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench_voices {

constexpr int kBlock = 64;
constexpr int kSampleRate = 48000;
constexpr int kOpMul = 2; // BinaryOpUGen special index of multiplication

// The standard voice: SinOsc(freq) * EnvGen(gate) * amp -> Out to two
// channels. Controls: 0 freq, 1 gate, 2 amp. The envelope rises linearly to
// 1 in 10 ms and holds while the gate is open.
inline qxgf::Def standardVoiceDef()
{
    qxgf::Def def("bench_standard_voice");
    def.control(440.f, "freq");
    def.control(1.f, "gate");
    def.control(0.1f, "amp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl, qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int env = def.unit("EnvGen", qxgf::kAudio,
                             {qxgf::U(ctl, 1), def.k(1.f), def.k(0.f), def.k(1.f), def.k(2.f),
                              def.k(0.f), def.k(2.f), def.k(1.f), def.k(-99.f),
                              def.k(1.f), def.k(0.01f), def.k(1.f), def.k(0.f),
                              def.k(0.f), def.k(0.1f), def.k(1.f), def.k(0.f)},
                             {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(env)}, {qxgf::kAudio}, kOpMul);
    const int amp = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(mul), qxgf::U(ctl, 2)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(amp), qxgf::U(amp)}, {});
    return def;
}

// The Lag voice: SinOsc(freq) * Lag(amp, 0.1 s) -> Out to two channels;
// the lag's input is the amplitude control, which the definition reader
// lifts to audio rate. Controls: 0 freq, 1 amp.
inline qxgf::Def lagVoiceDef()
{
    qxgf::Def def("bench_lag_voice");
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int lag = def.unit("Lag", qxgf::kAudio, {qxgf::U(ctl, 1), def.k(0.1f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(lag)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return def;
}

// The filtered voice: LPF(Saw(freq), 1 kHz) * amp -> Out to two channels.
// Controls: 0 freq, 1 amp.
inline qxgf::Def lpfVoiceDef()
{
    qxgf::Def def("bench_lpf_voice");
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int saw = def.unit("Saw", qxgf::kAudio, {qxgf::U(ctl, 0)}, {qxgf::kAudio});
    const int lpf = def.unit("LPF", qxgf::kAudio, {qxgf::U(saw), def.k(1000.f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(lpf), qxgf::U(ctl, 1)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return def;
}

// A slow control-rate sine, SinOsc.kr(0.3) × inMul + inAdd: what moves a
// coefficient every block in the moving voices below.
inline int slowSweep(qxgf::Def& def, float inMul, float inAdd)
{
    const int lfo = def.unit("SinOsc", qxgf::kControl, {def.k(0.3f), def.k(0.f)}, {qxgf::kControl});
    return def.unit("MulAdd", qxgf::kControl, {qxgf::U(lfo), def.k(inMul), def.k(inAdd)}, {qxgf::kControl});
}

// The everyday subtractive voice, the filtered voice with a cutoff that moves
// every block: LPF(Saw(freq), SinOsc.kr(0.3) × 500 + 1500) * amp -> Out to
// two channels. Controls: 0 freq, 1 amp.
inline qxgf::Def lpfMovingVoiceDef()
{
    qxgf::Def def("bench_lpf_moving_voice");
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int saw = def.unit("Saw", qxgf::kAudio, {qxgf::U(ctl, 0)}, {qxgf::kAudio});
    const int cutoff = slowSweep(def, 500.f, 1500.f);
    const int lpf = def.unit("LPF", qxgf::kAudio, {qxgf::U(saw), qxgf::U(cutoff)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(lpf), qxgf::U(ctl, 1)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return def;
}

// The Lag voice with a lag time that moves every block: SinOsc(freq) *
// Lag(amp, SinOsc.kr(0.3) × 0.05 + 0.1) -> Out to two channels, so that the
// lag's coefficient ramps within every block. Controls: 0 freq, 1 amp.
inline qxgf::Def lagMovingVoiceDef()
{
    qxgf::Def def("bench_lag_moving_voice");
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int time = slowSweep(def, 0.05f, 0.1f);
    const int lag = def.unit("Lag", qxgf::kAudio, {qxgf::U(ctl, 1), qxgf::U(time)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(lag)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return def;
}

// The Lag voice with an input that moves every sample and a lag time that
// holds: SinOsc(freq) * Lag(SinOsc.kr(0.3) × 0.05 + 0.1, 0.1) -> Out to two
// channels; the reader lifts the control-rate input to audio rate, a ramp
// within each block. Controls: 0 freq.
inline qxgf::Def lagInputVoiceDef()
{
    qxgf::Def def("bench_lag_input_voice");
    def.control(440.f, "freq");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    const int level = slowSweep(def, 0.05f, 0.1f);
    const int lag = def.unit("Lag", qxgf::kAudio, {qxgf::U(level), def.k(0.1f)}, {qxgf::kAudio});
    const int mul = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(lag)}, {qxgf::kAudio}, kOpMul);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(mul), qxgf::U(mul)}, {});
    return def;
}

// The least of a voice, the standard voice's sine alone: SinOsc(freq) ->
// Out to two channels, two units where the standard voice runs five. What it
// costs against the hand-written loop of the whole standard voice is how
// near a chain of units gets to that loop before any unit but the sine.
// Controls: 0 freq.
inline qxgf::Def sineVoiceDef()
{
    qxgf::Def def("bench_sine_voice");
    def.control(440.f, "freq");
    const int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    const int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc), qxgf::U(osc)}, {});
    return def;
}

// The voices by the names the voice benchmarks take (--voice=NAME); false
// for a name there is none of.
inline bool voiceNamed(const std::string& inName, qxgf::Def& outDef)
{
    if (inName == "standard")
        outDef = standardVoiceDef();
    else if (inName == "sine")
        outDef = sineVoiceDef();
    else if (inName == "lag")
        outDef = lagVoiceDef();
    else if (inName == "lag-moving")
        outDef = lagMovingVoiceDef();
    else if (inName == "lag-input")
        outDef = lagInputVoiceDef();
    else if (inName == "lpf")
        outDef = lpfVoiceDef();
    else if (inName == "lpf-moving")
        outDef = lpfMovingVoiceDef();
    else
        return false;
    return true;
}

// The frequency voice v plays, here and in the server.
inline float voiceFrequency(int v) { return 110.f + 0.37f * static_cast<float>(v); }

// A world holding inVoices synths of one definition at the root's tail.
class VoiceWorld {
public:
    VoiceWorld(int inVoices, const qxgf::Def& inDef, bool inSpreadFrequencies)
    {
        if (void* probe = corvantine_heap_alloc(16))
            corvantine_heap_free(probe);
        else
            corvantine_heap_init(size_t(256) << 20);

        WorldOptions options;
        options.mBufLength = kBlock;
        options.mPreferredSampleRate = kSampleRate;
        options.mRealTimeMemorySize = 64 * 1024; // kilobytes
        options.mMaxNodes = static_cast<uint32>(inVoices + 64);
        options.mMaxWireBufs = 256;
        options.mMaxGraphDefs = 64;
        options.mNumAudioBusChannels = 128;
        options.mNumInputBusChannels = 2;
        options.mNumOutputBusChannels = 2;
        options.mNumControlBusChannels = 256;
        options.mNumBuffers = 64;
        options.mNumRGens = 4;
        mWorld = World_New(&options);
        if (!mWorld)
            throw std::runtime_error("World_New failed");
        World_SetSampleRate(mWorld, kSampleRate);
        World_Start(mWorld);

        const std::string blob = qxgf::file({inDef});
        std::string error;
        mDef = GraphDef_Recv(mWorld, blob.data(), blob.size(), nullptr, &error);
        if (!mDef)
            throw std::runtime_error("definition refused: " + error);
        for (int v = 0; v < inVoices; ++v) {
            qx_msg_iter args(0, nullptr);
            Graph* graph = nullptr;
            if (Graph_New(mWorld, mDef, 1000 + v, &args, &graph, true) != 0 || !graph)
                throw std::runtime_error("Graph_New failed");
            if (inSpreadFrequencies)
                Graph_SetControl(graph, 0, voiceFrequency(v));
            Group_AddTail(mWorld->mTopGroup, &graph->mNode);
        }
        runBlock(); // builds the units
    }
    ~VoiceWorld() { World_Cleanup(mWorld, false); }
    VoiceWorld(const VoiceWorld&) = delete;
    VoiceWorld& operator=(const VoiceWorld&) = delete;

    void runBlock()
    {
        EngineCore_BeginBlock(mWorld);
        EngineCore_RunBlock(mWorld, 0);
    }

    // The root's first synth moved to its tail: a change to the tree, after
    // which the render finds its way through the tree again.
    void moveHeadToTail()
    {
        Group* root = mWorld->mTopGroup;
        if (Node* head = root->mHead) {
            Node_Remove(head);
            Group_AddTail(root, head);
        }
    }

    // Output bus 0 of the last block, so the work cannot be optimised away.
    const float* output() const { return mWorld->mAudioBus; }
    World* world() const { return mWorld; }

private:
    World* mWorld = nullptr;
    GraphDef* mDef = nullptr;
};

inline double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The server's headless render thread, found by its name, as a /proc task
// path; empty when the process has none.
inline std::string renderTask(pid_t inPid)
{
    const std::string tasks = "/proc/" + std::to_string(inPid) + "/task";
    std::string found;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/comm");
            std::string name;
            if (std::getline(in, name) && name == "Corvantine-Head")
                found = tasks + "/" + entry->d_name;
        }
        closedir(dir);
    }
    return found;
}

// A task's CPU seconds from the scheduler's nanosecond counter (the tick
// counts of its stat file are too coarse for a window of seconds).
inline double taskCpuSeconds(const std::string& inTask)
{
    std::ifstream in(inTask + "/schedstat");
    double ns = 0.0;
    return in >> ns ? ns * 1e-9 : 0.0;
}

// Runs inBlock inBlocks times, each at its deadline on an absolute schedule
// inPeriodNs apart, sleeping in between, in a thread of the real-time class
// where that is allowed (the server's render thread asks for it); that
// thread's CPU seconds, sleeps and wakes included.
inline double pacedCpuSeconds(const std::function<void()>& inBlock, int inBlocks, long inPeriodNs)
{
    double seconds = 0.0;
    std::thread paced([&] {
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const double t0 = threadCpuSeconds();
        for (int b = 0; b < inBlocks; ++b) {
            inBlock();
            next.tv_nsec += inPeriodNs;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        seconds = threadCpuSeconds() - t0;
    });
    paced.join();
    return seconds;
}

inline long blockPeriodNs() { return long(int64_t(kBlock) * 1000000000LL / kSampleRate); }

} // namespace bench_voices
