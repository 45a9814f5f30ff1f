// Real-time scheduling for a device's callback thread, which the driver
// creates: asked for from that thread at its first callback, and reported
// whatever the system answers, since without the privilege the server still
// runs, only with less margin.
#pragma once

namespace corvantine {

enum class RealtimeStatus : int { Applied = 0, NotPermitted = 1, Failed = 2, NotSupported = 3 };

struct RealtimeResult {
    RealtimeStatus status = RealtimeStatus::Failed;
    int policy = 0;
    int priority = 0;
    int error = 0;
};

// Moves the calling thread to SCHED_RR a quarter of the way up its priority range.
RealtimeResult elevateCurrentThreadToRealtime();

}  // namespace corvantine
