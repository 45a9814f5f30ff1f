// The real server over UDP loopback: bursts of 8,000 "/n_set" sent from one
// socket as fast as it goes, ten times, each counted on the server's side
// (the audio thread's processed-message counter in its shared-memory
// segment, read around a "/sync" that follows the burst).
//
// Target: every burst arrives whole, 10 bursts out of 10.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "SegmentMetrics.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace {

constexpr int kBurst = 8000;
constexpr int kBursts = 10;

void BM_NSetBursts(benchmark::State& state) {
    e2e::ServerProcess server;
    if (!server.start({}, 20s, e2e::serverBinary())) {
        state.SkipWithError("server did not start");
        return;
    }
    SegmentMetrics metrics(server.port());
    e2e::UdpClient client;
    qxgf::Def def("bench-tone");
    int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    def.control(440.f, "freq");
    int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    client.send(server.port(), Msg("/d_recv").b(qxgf::file({def})).bytes());
    client.receiveAddress("/done", 2000ms);
    client.send(server.port(), Msg("/s_new").s("bench-tone").i(1000).i(0).i(0).bytes());
    client.send(server.port(), Msg("/sync").i(1).bytes());
    if (!metrics.ok() || !client.receiveAddress("/synced", 2000ms)) {
        state.SkipWithError("server not ready or segment not readable");
        return;
    }
    int32_t syncId = 1;
    int whole = 0;
    uint64_t arrived = 0, fewest = kBurst;
    for (auto _ : state) {
        for (int burst = 0; burst < kBursts; ++burst) {
            const uint32_t before = metrics.processed();
            for (int k = 0; k < kBurst; ++k)
                client.send(server.port(), Msg("/n_set").i(1000).s("freq").f(200.f + float(k % 400)).bytes());
            // The "/sync" behind the burst may be lost with it: the server
            // drains a whole burst well within the wait, so a "/sync" that
            // got no answer never arrived, and the next one is sent.
            int answered = 0;
            for (int tries = 0; tries < 5 && answered == 0; ++tries) {
                client.send(server.port(), Msg("/sync").i(++syncId).bytes());
                if (client.receiveAddress("/synced", 5000ms)) answered = 1;
            }
            if (answered == 0) {
                state.SkipWithError("no /synced after a burst");
                return;
            }
            // The answered "/sync" is one of the processed messages.
            const uint64_t got = uint64_t(metrics.processed() - before) - 1;
            arrived += got;
            if (got < fewest) fewest = got;
            if (got == uint64_t(kBurst)) ++whole;
            std::printf("burst %2d: %llu of %d arrived\n", burst + 1, static_cast<unsigned long long>(got), kBurst);
        }
    }
    std::printf("whole bursts: %d of %d (target %d of %d)\n", whole, kBursts, kBursts, kBursts);
    state.counters["whole_bursts"] = whole;
    state.counters["target_whole_bursts"] = kBursts;
    state.counters["fewest_arrived"] = double(fewest);
    state.counters["mean_arrived"] = double(arrived) / kBursts;
    server.stop();
}
BENCHMARK(BM_NSetBursts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
