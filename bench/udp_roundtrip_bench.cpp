// The real server over UDP loopback: "/sync" -> "/synced" latency (median
// and 99th percentile) and sustained "/n_set" throughput until the server
// first reports a dropped packet. The server program is the one built next
// to this benchmark; its drop counter is read from its shared-memory segment.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "SegmentMetrics.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace {

// Starts a server for each benchmark and drives it from one UDP client, either one request at a
// time or in a flood. The latency loop waits for each reply before it sends again. The flood first
// installs a small synth and confirms it with a sync, then sends control changes while watching
// the drop counter in shared memory. Both report through counters and stop the server at the end.
void BM_SyncRoundTrip(benchmark::State& state) {
    e2e::ServerProcess server;
    if (!server.start({}, 20s, e2e::serverBinary())) {
        state.SkipWithError("server did not start");
        return;
    }
    e2e::UdpClient client;
    std::vector<double> us;
    int32_t id = 0;
    for (auto _ : state) {
        // The clock starts before the message is encoded, so that small cost is part of each
        // sample.
        const auto t0 = std::chrono::steady_clock::now();
        client.send(server.port(), Msg("/sync").i(++id).bytes());
        if (!client.receiveAddress("/synced", 1000ms)) {
            state.SkipWithError("no /synced");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                         .count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        // With all 2,000 samples this is element 1980. A single sample gives 1 * 99 / 100 = 0, the
        // sample itself.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    server.stop();
}
BENCHMARK(BM_SyncRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NSetUntilFirstLoss(benchmark::State& state) {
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
    // The control's output sets the sine's frequency, so each "/n_set" of "freq" below changes an
    // input of a running synth.
    int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl), def.k(0.f)}, {qxgf::kAudio});
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(osc)}, {});
    client.send(server.port(), Msg("/d_recv").b(qxgf::file({def})).bytes());
    client.receiveAddress("/done", 2000ms);
    client.send(server.port(), Msg("/s_new").s("bench-tone").i(1000).i(0).i(0).bytes());
    client.send(server.port(), Msg("/sync").i(1).bytes());
    // The "/done" reply above is not checked; this sync is what decides whether the flood may
    // start. An unreadable segment fails first, without waiting for the reply.
    if (!metrics.ok() || !client.receiveAddress("/synced", 2000ms)) {
        state.SkipWithError("server not ready or segment not readable");
        return;
    }
    // Encoded once, so that the flood measures sending and not message building.
    const std::string nset = Msg("/n_set").i(1000).s("freq").f(330.f).bytes();
    double sent = 0, seconds = 0;
    for (auto _ : state) {
        // The counter is compared with its value at the start of this iteration, so losses from an
        // earlier one do not end it at once.
        const uint32_t before = metrics.dropped();
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t n = 0;
        // Sustained sending for at most two seconds, or until the first loss.
        while (metrics.dropped() == before && std::chrono::steady_clock::now() - t0 < 2s) {
            // Sending 64 per check keeps the counter and clock reads from slowing the flood. The
            // count therefore moves in steps of 64 and can include messages sent after the first
            // loss.
            for (int k = 0; k < 64; ++k) client.send(server.port(), nset);
            n += 64;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sent += double(n);
    }
    // A mean over the iterations. One that meets no loss adds what it sent in its two seconds, so
    // the figure is then a lower bound.
    state.counters["sent_before_loss"] = sent / double(state.iterations());
    // Total messages over total time, so longer iterations weigh more than they would in a mean of
    // rates.
    state.counters["msgs_per_s"] = seconds > 0 ? sent / seconds : 0;
    server.stop();
}
BENCHMARK(BM_NSetUntilFirstLoss)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
