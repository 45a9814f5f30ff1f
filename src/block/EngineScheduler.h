// Time-ordered scheduler of OSC packets on the audio thread.
//
// Fixed arrays only: a pool of event slots, a binary heap over them and a
// data area that is compacted when its tail runs out. Events with equal
// times run in the order they were added.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// 32-bit FNV-1a, the hash behind scheduler tags.
constexpr uint32_t sched_tag_hash(const char* s) {
    uint32_t h = 0x811C9DC5u;
    while (*s) {
        h ^= static_cast<uint8_t>(*s++);
        h *= 16777619u;
    }
    return h;
}

inline constexpr uint32_t SCHED_TAG_SYNTH = 0xC0214F59u;
inline constexpr uint32_t SCHED_TAG_DEFAULT = 0x933B5BDEu;
inline constexpr uint32_t SCHED_TAG_CLOCK = 0x15A40F5Du;
static_assert(sched_tag_hash("synth") == SCHED_TAG_SYNTH);
static_assert(sched_tag_hash("default") == SCHED_TAG_DEFAULT);
static_assert(sched_tag_hash("clock") == SCHED_TAG_CLOCK);

inline constexpr uint32_t SCHEDULER_SLOTS = 512;
inline constexpr uint32_t SCHEDULER_DATA_SIZE = 524288;

// The time of an event that should run at once (OSC's "immediately").
inline constexpr int64_t SCHED_TIME_NOW = 1;

// NTP seconds to 32.32: the whole seconds' low 32 bits above, the fraction
// times 2^32 (truncated) below. Negative, NaN and infinite times mean now.
int64_t ntp_seconds_to_fixed(double seconds);

enum class SchedAddResult : uint8_t {
    Added,
    TooLarge,   // larger than the data area
    QueueFull,  // heap already holds every slot
    NoRoom,     // no data space after compaction or no free slot; counted in the drop counter
};

template <class Meta, int N, uint32_t DataBytes>
class Scheduler {
    static_assert(N > 0 && N <= 32767, "slot indices are int16");

public:
    struct Slot {
        int64_t when;
        int64_t stability;
        uint32_t tag;
        uint32_t offset;
        uint32_t size;
        Meta meta;
        bool inUse;
        int16_t nextFree;
    };
    struct QueueEntry {
        int64_t time;
        int64_t stability;
        int16_t poolIndex;
    };
    struct Live {
        int16_t slot;
        uint32_t off;
        uint32_t size;
    };
    struct Event {
        int64_t when = 0;
        uint32_t tag = 0;
        Meta* meta = nullptr;
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        int slot = -1;
    };

    Scheduler() { reset(); }

    void reset() {
        mDataHead = 0;
        mQueueSize = 0;
        mLive = 0;
        for (int i = 0; i < N; ++i) {
            mPool[i].inUse = false;
            mPool[i].size = 0;
            mPool[i].nextFree = static_cast<int16_t>(i + 1 < N ? i + 1 : -1);
        }
        mFreeHead = 0;
    }

    // Counts into *dropCounter where the refusal is a lack of room.
    SchedAddResult add(int64_t when, uint32_t tag, const Meta& meta, const void* data, size_t size,
                       std::atomic<uint32_t>* dropCounter) {
        if (size > DataBytes) return SchedAddResult::TooLarge;
        if (mQueueSize >= N) return SchedAddResult::QueueFull;
        const uint32_t fp = footprint(static_cast<uint32_t>(size));
        if (uint64_t{mDataHead} + fp > DataBytes) {
            compact();
            if (uint64_t{mDataHead} + fp > DataBytes) return refuse(dropCounter);
        }
        if (mFreeHead < 0) return refuse(dropCounter);

        const int16_t idx = mFreeHead;
        Slot& s = mPool[idx];
        mFreeHead = s.nextFree;
        ++mLive;
        if (size) std::memcpy(mData + mDataHead, data, size);
        s.when = when;
        s.stability = mStability;
        s.tag = tag;
        s.offset = mDataHead;
        s.size = static_cast<uint32_t>(size);
        s.meta = meta;
        s.inUse = true;
        s.nextFree = -1;
        mDataHead += fp;
        ++mStability;

        int i = mQueueSize++;
        const QueueEntry e{when, s.stability, idx};
        while (i > 0) {
            const int parent = (i - 1) / 2;
            if (!laterFirst(mQueue[parent], e)) break;
            mQueue[i] = mQueue[parent];
            i = parent;
        }
        mQueue[i] = e;
        return SchedAddResult::Added;
    }

    // The earliest event when it is due by blockEnd, else an event with slot -1.
    Event popDue(int64_t blockEnd) {
        Event ev;
        if (mQueueSize == 0 || later(mQueue[0].time, blockEnd)) return ev;
        const int16_t idx = mQueue[0].poolIndex;
        --mQueueSize;
        if (mQueueSize > 0) siftDown(0, mQueue[mQueueSize]);
        Slot& s = mPool[idx];
        ev.when = s.when;
        ev.tag = s.tag;
        ev.meta = &s.meta;
        ev.data = mData + s.offset;
        ev.size = s.size;
        ev.slot = idx;
        return ev;
    }

    void release(const Event& ev) {
        if (ev.slot < 0 || ev.slot >= N) return;
        freeSlot(static_cast<int16_t>(ev.slot));
    }

    // Removes every waiting event with `tag`. Only queued events are waiting:
    // an event popped and still being routed keeps its slot until released.
    void flush(uint32_t tag) {
        int kept = 0;
        for (int i = 0; i < mQueueSize; ++i) {
            const QueueEntry e = mQueue[i];
            if (mPool[e.poolIndex].tag == tag)
                freeSlot(e.poolIndex);
            else
                mQueue[kept++] = e;
        }
        if (kept == mQueueSize) return;
        mQueueSize = kept;
        for (int i = mQueueSize / 2 - 1; i >= 0; --i) siftDown(i, mQueue[i]);
    }

    bool empty() const { return mQueueSize == 0; }
    int queued() const { return mQueueSize; }
    int live() const { return mLive; }
    uint32_t dataHead() const { return mDataHead; }
    // Earliest waiting time; only meaningful when not empty.
    int64_t nextTime() const { return mQueue[0].time; }
    const Slot& slot(int i) const { return mPool[i]; }

    void clear() { reset(); }
    void requestClear() { mClearPending.store(true, std::memory_order_release); }
    bool drainPendingClear() {
        if (!mClearPending.exchange(false, std::memory_order_acq_rel)) return false;
        reset();
        return true;
    }

private:
    static constexpr uint32_t footprint(uint32_t n) { return (n + 3u) & ~3u; }

    // Times are 32.32 NTP values carried in int64; present-day times have the
    // top bit set, so they must compare as unsigned or "now" (1) would sort
    // after every real time and never fall due.
    static bool later(int64_t a, int64_t b) {
        return static_cast<uint64_t>(a) > static_cast<uint64_t>(b);
    }
    static bool laterFirst(const QueueEntry& a, const QueueEntry& b) {
        return later(a.time, b.time) || (a.time == b.time && a.stability > b.stability);
    }

    SchedAddResult refuse(std::atomic<uint32_t>* dropCounter) {
        if (dropCounter) dropCounter->fetch_add(1, std::memory_order_relaxed);
        return SchedAddResult::NoRoom;
    }

    void freeSlot(int16_t idx) {
        Slot& s = mPool[idx];
        if (!s.inUse) return;
        s.inUse = false;
        s.size = 0;
        s.nextFree = mFreeHead;
        mFreeHead = idx;
        if (--mLive == 0) mDataHead = 0;
    }

    // Places e at index i or below, moving earlier children up.
    void siftDown(int i, QueueEntry e) {
        for (;;) {
            int child = 2 * i + 1;
            if (child >= mQueueSize) break;
            if (child + 1 < mQueueSize && laterFirst(mQueue[child], mQueue[child + 1])) ++child;
            if (!laterFirst(e, mQueue[child])) break;
            mQueue[i] = mQueue[child];
            i = child;
        }
        mQueue[i] = e;
    }

    // Slides the live blocks down to the start of the data area, in offset order.
    void compact() {
        if (mLive == 0) {
            mDataHead = 0;
            return;
        }
        int n = 0;
        for (int i = 0; i < N; ++i) {
            if (mPool[i].inUse && mPool[i].size != 0)
                mCompactScratch[n++] = Live{static_cast<int16_t>(i), mPool[i].offset, mPool[i].size};
        }
        std::sort(mCompactScratch, mCompactScratch + n,
                  [](const Live& a, const Live& b) { return a.off < b.off; });
        uint32_t head = 0;
        for (int i = 0; i < n; ++i) {
            Live& l = mCompactScratch[i];
            if (l.off != head) {
                std::memmove(mData + head, mData + l.off, l.size);
                mPool[l.slot].offset = head;
            }
            head += footprint(l.size);
        }
        mDataHead = head;
    }

    Slot mPool[N];
    QueueEntry mQueue[N];
    alignas(8) uint8_t mData[DataBytes];
    Live mCompactScratch[N];
    uint32_t mDataHead = 0;
    int mQueueSize = 0;
    int mLive = 0;
    int64_t mStability = 0;
    int16_t mFreeHead = -1;
    std::atomic<bool> mClearPending{false};
};

struct EngineMeta {
    uint32_t origin;  // caller token of the packet
};

class EngineScheduler : public Scheduler<EngineMeta, SCHEDULER_SLOTS, SCHEDULER_DATA_SIZE> {
    using Base = Scheduler<EngineMeta, SCHEDULER_SLOTS, SCHEDULER_DATA_SIZE>;

public:
    // Refusals for lack of room count in mDropped.
    SchedAddResult add(int64_t when, uint32_t tag, const EngineMeta& meta, const void* data,
                       size_t size) {
        return Base::add(when, tag, meta, data, size, &mDropped);
    }
    uint32_t dropped() const { return mDropped.load(std::memory_order_relaxed); }
    std::atomic<uint32_t> mDropped{0};
};

// The process-wide scheduler, empty at start.
EngineScheduler& get_scheduler();

// Adds a packet from the inbound drain; refusals are logged and counted in
// scheduler_queue_dropped, successes update the depth metrics.
bool scheduled_dispatch(const void* osc, size_t len, uint32_t token, int64_t when, uint32_t tag);

// Adds a packet timed in NTP seconds (MIDI clock ticks). Silent: a refusal
// only counts in the scheduler's drop counter and scheduler_queue_dropped.
bool cv_defer_schedule(double ntpSeconds, uint32_t tag, uint32_t origin, const void* osc, size_t len);
