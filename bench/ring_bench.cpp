// Ring write + drain throughput, in records per second, for the three
// engine-core rings at 64-byte and 1 KiB packets.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "layout/CorvLayout.h"
#include "lanes/CoreRings.h"

namespace {

// Each benchmark calls this before touching a ring and ends with CorvLayout_Forget, so no run
// starts with records or drain positions left by the last. The bind comes first because the resets
// take no storage argument, and the layout is marked initialized only once both are done.
void bringUpLayout() {
    CorvLayout_Bind(ring_buffer_storage);
    cv_lanes_reset_rings();
    cv_lanes_reset_drains();
    CorvLayout_SetInitialized(true);
}

// Reads the first byte, so a record must not be empty. The context has to point at a uint32_t; a
// 64-byte packet of 0x2F adds 47 + 64 = 111 to it, and the sum may wrap harmlessly.
void sink(void* ctx, uint32_t, uint32_t, const uint8_t* osc, uint32_t len, int32_t) {
    *static_cast<uint32_t*>(ctx) += osc[0] + len;
}

// Each batch is written whole before the drain starts, so a ring has to hold at least 32 × 1024 =
// 32,768 payload bytes at the larger size.
constexpr int kBatch = 32;  // one block's worth of inbound records

void BM_InboundWriteDrain(benchmark::State& state) {
    bringUpLayout();
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x2F);
    ControlPointers* c = CorvLayout_Control();
    const RingView in = cv_in_ring(ring_buffer_storage, c);
    // Declared outside the timed loop so that the drain's state carries over from one batch to the
    // next.
    CvDrainState st;
    std::atomic<uint32_t> received{0}, corrupted{0}, gaps{0};
    const CvDrainMetrics m{&received, nullptr, &corrupted, &gaps};
    uint32_t check = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) cv_ingress_write(packet.data(), packet.size(), 1);
        ring_drain(in, &st, m, 0, [&](const RingRecord& r) {
            check += r.payload[0];
            return true;
        });
    }
    benchmark::DoNotOptimize(check);
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Counts payload bytes only, once per record although each is both written and drained: 32 ×
    // 64 = 2,048 per iteration at the smaller size.
    state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
    CorvLayout_Forget();
}

void BM_OutboundWriteDrain(benchmark::State& state) {
    bringUpLayout();
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x2F);
    ControlPointers* c = CorvLayout_Control();
    PerformanceMetrics* pm = CorvLayout_Metrics();
    uint32_t check = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ring_buffer_write(ring_buffer_storage + OUT_BUFFER_START, OUT_BUFFER_SIZE, &c->out_head,
                              &c->out_tail, &c->out_sequence, Route::Reply, 7, packet.data(),
                              static_cast<uint32_t>(packet.size()), &c->status_flags, pm);
        cv_egress_rt_drain(sink, &check, 0);
    }
    // Keeps the sum observable, so the compiler cannot discard the reads that produce it.
    benchmark::DoNotOptimize(check);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
    CorvLayout_Forget();
}

void BM_NrtEgressWriteDrain(benchmark::State& state) {
    bringUpLayout();
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x2F);
    uint32_t check = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) cv_egress_nrt_write(Route::Notify, 0, packet.data(), packet.size());
        cv_egress_nrt_drain(sink, &check, 0);
    }
    benchmark::DoNotOptimize(check);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
    CorvLayout_Forget();
}

}  // namespace

BENCHMARK(BM_InboundWriteDrain)->Arg(64)->Arg(1024);
BENCHMARK(BM_OutboundWriteDrain)->Arg(64)->Arg(1024);
BENCHMARK(BM_NrtEgressWriteDrain)->Arg(64)->Arg(1024);
BENCHMARK_MAIN();
