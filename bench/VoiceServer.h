#pragma once

// The server program playing many voices for a benchmark: headless at the
// voice benchmarks' block and rate, the voices in a group of their own that
// the benchmark pauses while it measures something else, and its render
// thread found for its CPU.

#include "BenchVoices.h"

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "ServerProcess.h"

#include <sched.h>

#include <chrono>
#include <string>
#include <thread>

namespace bench_voices {

// The last processor this process may use, or -1.
inline int lastAllowedCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &set))
            return c;
    return -1;
}

// Keeps this process, and the servers it starts after, on that processor;
// the processor, or -1 where it could not.
inline int pinToLastAllowedCpu()
{
    const int cpu = lastAllowedCpu();
    if (cpu < 0)
        return -1;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
}

class VoiceServer {
public:
    static constexpr int kGroup = 100;

    // The server with room for inMaxNodes nodes and inRealTimeKb of
    // real-time memory, the definition loaded and the voices' group made.
    bool start(const std::string& inBinary, const qxgf::Def& inDef, int inMaxNodes, int inRealTimeKb)
    {
        using namespace std::chrono_literals;
        mBinary = inBinary;
        mDefName = inDef.name;
        if (!mServer.start({"-z", std::to_string(kBlock), "-S", std::to_string(kSampleRate), "-n",
                            std::to_string(inMaxNodes), "-m", std::to_string(inRealTimeKb)},
                           20s, inBinary))
            return false;
        if (!ask(osc_test::Msg("/d_recv").b(qxgf::file({inDef})).bytes(), "/done"))
            return false;
        mClient.send(mServer.port(), osc_test::Msg("/g_new").i(kGroup).i(1).i(0).bytes());
        mTask = renderTask(mServer.pid());
        return !mTask.empty() && ask(osc_test::Msg("/sync").i(0).bytes(), "/synced");
    }

    // Adds voices at the group's tail, or frees the last ones, until it
    // holds inVoices; bursts of commands are followed by "/sync", whose
    // answer comes once every one before it has run, so that the datagrams
    // stay within the socket's buffer.
    bool setVoices(int inVoices)
    {
        int sent = 0;
        while (mVoices < inVoices) {
            mClient.send(mServer.port(), osc_test::Msg("/s_new")
                                             .s(mDefName)
                                             .i(1000 + mVoices)
                                             .i(1)
                                             .i(kGroup)
                                             .s("freq")
                                             .f(voiceFrequency(mVoices))
                                             .bytes());
            ++mVoices;
            if (++sent % 50 == 0 && !ask(osc_test::Msg("/sync").i(sent).bytes(), "/synced"))
                return false;
        }
        while (mVoices > inVoices) {
            --mVoices;
            mClient.send(mServer.port(), osc_test::Msg("/n_free").i(1000 + mVoices).bytes());
            if (++sent % 100 == 0 && !ask(osc_test::Msg("/sync").i(sent).bytes(), "/synced"))
                return false;
        }
        return ask(osc_test::Msg("/sync").i(-1).bytes(), "/synced");
    }

    // The synths the server counts ("/status"): a tree of thousands would
    // not fit one datagram.
    int synths()
    {
        using namespace std::chrono_literals;
        mClient.send(mServer.port(), osc_test::Msg("/status").bytes());
        const auto status = mClient.receiveAddress("/status.reply", 5000ms);
        return status ? osc_test::parse(*status).i(2) : -1;
    }

    // A pause or a resume has taken effect once the "/sync" after it is answered.
    bool run(bool inOn)
    {
        mClient.send(mServer.port(), osc_test::Msg("/n_run").i(kGroup).i(inOn ? 1 : 0).bytes());
        return ask(osc_test::Msg("/sync").i(7).bytes(), "/synced");
    }

    // The render thread's CPU seconds over a window of inSeconds, scaled to
    // the window should the sleep have run long.
    double renderCpu(double inSeconds) const
    {
        const double c0 = taskCpuSeconds(mTask);
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(inSeconds));
        const double c1 = taskCpuSeconds(mTask);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        return (c1 - c0) * inSeconds / wall;
    }

    const std::string& binary() const { return mBinary; }
    int port() const { return mServer.port(); }
    pid_t pid() const { return mServer.pid(); }
    int voices() const { return mVoices; }
    void stop() { mServer.stop(); }

private:
    bool ask(const std::string& inPacket, const std::string& inReply)
    {
        using namespace std::chrono_literals;
        mClient.send(mServer.port(), inPacket);
        return mClient.receiveAddress(inReply, 20000ms).has_value();
    }

    e2e::ServerProcess mServer;
    e2e::UdpClient mClient;
    std::string mBinary;
    std::string mDefName;
    std::string mTask;
    int mVoices = 0;
};

} // namespace bench_voices
