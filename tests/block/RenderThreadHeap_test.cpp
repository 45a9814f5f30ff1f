// Unity: alone — it replaces malloc, free and the other allocation functions for the whole program
// The rendering thread's steady state makes no heap call: every allocation
// function is interposed here and counts the calls made on the thread that
// runs the blocks, while synths play and node creation, control changes,
// queries and frees flow through the command path.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "EngineCoreFixture.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"
#include "TestLane.h"

#if !CORV_SANITIZED
namespace render_thread_heap_test {
namespace {
thread_local bool tCounting = false;
std::atomic<uint64_t> gRenderHeapCalls{0};
}  // namespace
}  // namespace render_thread_heap_test

// The interposers' hook: defined at file scope, where they look for it.
void noteHeapCall() {
    using namespace render_thread_heap_test;
    if (tCounting) gRenderHeapCalls.fetch_add(1, std::memory_order_relaxed);
}
#include "HeapInterposers.h"
#endif

using namespace engine_test;
using osc_test::Msg;

namespace render_thread_heap_test {

namespace {

[[maybe_unused]] std::string toneDefinition() {
    qxgf::Def def("heap-tone");
    int ctl = def.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    def.control(440.f, "freq");
    def.control(0.1f, "amp");
    int osc = def.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), def.k(0.f)}, {qxgf::kAudio});
    int amp = def.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(ctl, 1)}, {qxgf::kAudio}, 2);
    def.unit("Out", qxgf::kAudio, {def.k(0.f), qxgf::U(amp)}, {});
    return qxgf::file({def});
}

class RenderThreadHeap : public EngineCoreTest {};

TEST_F(RenderThreadHeap, SteadyStateBlocksMakeNoHeapCalls) {
#if CORV_SANITIZED
    GTEST_SKIP() << "the sanitizer runtimes own the allocator here; the plain build runs this";
#else
    // The interposer sees this thread's calls.
    tCounting = true;
    delete new std::string(64, 'x');
    tCounting = false;
    ASSERT_GE(gRenderHeapCalls.load(), 2u);

    int k = 0;
    ASSERT_TRUE(send(Msg("/d_recv").b(toneDefinition()).bytes()));
    for (int i = 0; i < 4; ++i) tick(k++);
    // Warm every path once before counting.
    auto flow = [&](int round) {
        const int id = 1000 + round % 8;
        send(Msg("/s_new").s("heap-tone").i(id).i(0).i(0).s("freq").f(200.f + round).bytes());
        send(Msg("/n_set").i(id).s("amp").f(0.05f).i(0).f(330.f).bytes());
        send(Msg("/s_get").i(id).s("freq").bytes());
        send(Msg("/c_set").i(1).f(float(round)).bytes());
        send(Msg("/c_get").i(1).bytes());
        send(Msg("/g_new").i(2000 + round % 4).i(0).i(0).bytes());
        send(Msg("/status").bytes());
        if (round % 3 == 2) {
            send(Msg("/n_free").i(1000 + (round - 2) % 8).bytes());
            send(Msg("/n_free").i(2000 + (round - 2) % 4).bytes());
        }
    };
    for (int r = 0; r < 24; ++r) {
        flow(r);
        tick(k++);
        drainOut();
    }
    gRenderHeapCalls.store(0);
    int answers = 0;
    for (int r = 24; r < 224; ++r) {
        flow(r);
        tCounting = true;
        const bool ran = tick(k++);
        tCounting = false;
        ASSERT_TRUE(ran);
        for (const OutRecord& rec : drainOut())
            if (addressOf(rec.osc) == "/n_set") ++answers;  // the synths were there to ask
    }
    EXPECT_EQ(gRenderHeapCalls.load(), 0u);
    EXPECT_GT(answers, 100);
#endif
}

}  // namespace

}  // namespace render_thread_heap_test
