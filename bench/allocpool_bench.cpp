// AllocPool against the system heap with the same request mixes: a steady
// churn of one size, and a working set of mixed sizes in which a random block
// is replaced at every step (the shape of synths coming and going).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "synth/common/AllocPool.h"

namespace {

void* areaAlloc(size_t n) { return std::malloc(n); }
void areaFree(void* p) { std::free(p); }

struct PoolHeap {
    AllocPool pool{areaAlloc, areaFree, size_t(256) << 20, 0};
    void* alloc(size_t n) { return pool.Alloc(n); }
    void free(void* p) { pool.Free(p); }
};

struct SystemHeap {
    void* alloc(size_t n) { return std::malloc(n); }
    void free(void* p) { std::free(p); }
};

template <class Heap>
void BM_SameSize(benchmark::State& state) {
    Heap heap;
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = heap.alloc(n);
        benchmark::DoNotOptimize(p);
        heap.free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// Request sizes like those of unit state, graphs and nodes: mostly small,
// some a few KiB, an occasional delay line.
std::vector<size_t> requestMix(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<size_t> sizes(count);
    for (size_t& s : sizes) {
        unsigned r = rng() % 100;
        if (r < 60) s = 16 + rng() % 240;
        else if (r < 90) s = 256 + rng() % 3840;
        else if (r < 99) s = 4096 + rng() % 28672;
        else s = 32768 + rng() % 229376;
    }
    return sizes;
}

template <class Heap>
void BM_MixedWorkingSet(benchmark::State& state) {
    Heap heap;
    const size_t live = static_cast<size_t>(state.range(0));
    const std::vector<size_t> sizes = requestMix(1 << 16, 7);
    std::vector<size_t> victims(1 << 16);
    std::mt19937 rng(11);
    for (size_t& v : victims) v = rng() % live;

    std::vector<void*> blocks(live);
    size_t next = 0;
    for (void*& b : blocks) b = heap.alloc(sizes[next++ & 0xFFFF]);

    size_t step = 0;
    for (auto _ : state) {
        void*& slot = blocks[victims[step++ & 0xFFFF]];
        heap.free(slot);
        slot = heap.alloc(sizes[next++ & 0xFFFF]);
        benchmark::DoNotOptimize(slot);
    }
    for (void* b : blocks) heap.free(b);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_SameSize, PoolHeap)->Arg(64)->Arg(1000)->Arg(20000);
BENCHMARK_TEMPLATE(BM_SameSize, SystemHeap)->Arg(64)->Arg(1000)->Arg(20000);
BENCHMARK_TEMPLATE(BM_MixedWorkingSet, PoolHeap)->Arg(64)->Arg(1024)->Arg(8192);
BENCHMARK_TEMPLATE(BM_MixedWorkingSet, SystemHeap)->Arg(64)->Arg(1024)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
