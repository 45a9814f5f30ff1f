/*
 * Puts timed OSC packets into the one process-wide scheduler through two entry points.
 * scheduled_dispatch serves packets that carry a caller token, so a refusal by the scheduler is
 * logged and answered to that caller. cv_defer_schedule takes a time in NTP seconds, converts it
 * to 32.32 fixed point and refuses without a log line or an answer. Both share the same add, and
 * its refusals reach the shared metrics through count_drop while those are available.
 */
#include "block/EngineScheduler.h"

#include <cmath>
#include <limits>

#include "lanes/AtomicPeak.h"
#include "layout/CorvLayout.h"
#include "log/EngineLog.h"
#include "lanes/ReplyRing.h"
#include "synth/server/QX_Commands.h"

namespace engine_scheduler_file {
namespace {

void count_drop() {
    if (PerformanceMetrics* m = CorvLayout_Metrics())
        m->scheduler_queue_dropped.fetch_add(1, std::memory_order_relaxed);
}

// The sender of a timed bundle or a "/schedule" the scheduler cannot hold is
// told: none of it will run, and a client that waits for its effects would
// otherwise wait for ever.
void tell_sender(uint32_t token, uint32_t tag, const char* why) {
    // Token 0 stands for no caller, so there is nobody to answer.
    if (token == 0) return;
    ReplyAddress reply = cv_ring_reply_address(token);
    SendFailure(&reply, tag == SCHED_TAG_SYNTH ? "#bundle" : "/schedule", why);
}

}  // namespace
}  // namespace engine_scheduler_file

EngineScheduler& get_scheduler() {
    // Built on first use so that no static initialiser elsewhere can reach it unbuilt.
    static EngineScheduler scheduler;
    return scheduler;
}

int64_t ntp_seconds_to_fixed(double seconds) {
    // The negated comparison also catches NaN, which fails every ordered comparison.
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) return SCHED_TIME_NOW;
    const double whole = std::floor(seconds);
    const double frac = seconds - whole;
    // The remainder keeps the cast in range once the seconds reach 2^32: 4294967298.25 gives 2
    // above and 0x40000000 below.
    const uint64_t hi = static_cast<uint64_t>(std::fmod(whole, 4294967296.0));
    const uint64_t lo = static_cast<uint64_t>(frac * 4294967296.0);
    return static_cast<int64_t>((hi << 32) | lo);
}

bool scheduled_dispatch(const void* osc, size_t len, uint32_t token, int64_t when, uint32_t tag) {
    if (!osc && len) return false;
    EngineScheduler& s = get_scheduler();
    switch (s.add(when, tag, EngineMeta{token}, osc, len)) {
        case SchedAddResult::Added: {
            if (PerformanceMetrics* m = CorvLayout_Metrics()) {
                // live() also counts events popped but not yet released, so this depth can exceed
                // the number still waiting in the heap.
                const uint32_t depth = static_cast<uint32_t>(s.live());
                m->scheduler_queue_depth.store(depth, std::memory_order_relaxed);
                raise_to(m->scheduler_queue_max, depth);
            }
            return true;
        }
        case SchedAddResult::TooLarge: {
            // size_t can be wider than the %u in the log line, so the shown length saturates
            // instead of wrapping to a small number.
            const unsigned shown = len > std::numeric_limits<unsigned>::max()
                                       ? std::numeric_limits<unsigned>::max()
                                       : static_cast<unsigned>(len);
            cv_log("WARNING: scheduled message too large (%u bytes, max %u) - dropped", shown,
                   static_cast<unsigned>(SCHEDULER_DATA_SIZE));
            engine_scheduler_file::tell_sender(token, tag, "too large for the scheduler: dropped, none of it runs");
            break;
        }
        // A full heap and missing slot or data space mean the same to the sender, so they share
        // one answer.
        case SchedAddResult::QueueFull:
        case SchedAddResult::NoRoom:
            cv_log("WARNING: scheduler full (%d events) - scheduled message dropped", s.live());
            engine_scheduler_file::tell_sender(token, tag, "scheduler full: dropped, none of it runs");
            break;
    }
    engine_scheduler_file::count_drop();
    return false;
}

bool cv_defer_schedule(double ntpSeconds, uint32_t tag, uint32_t origin, const void* osc, size_t len) {
    if (!osc && len) return false;
    EngineScheduler& s = get_scheduler();
    const SchedAddResult r = s.add(ntp_seconds_to_fixed(ntpSeconds), tag, EngineMeta{origin}, osc, len);
    if (r == SchedAddResult::Added) return true;
    // Refusals for lack of room were counted by the add itself.
    if (r != SchedAddResult::NoRoom) s.mDropped.fetch_add(1, std::memory_order_relaxed);
    engine_scheduler_file::count_drop();
    return false;
}
