/*
 * Asks for round-robin scheduling for the calling thread and returns a policy and priority: the
 * new ones, or on failure those read beforehand.
 */
#include "audio/Realtime.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>

namespace corvantine {

RealtimeResult elevateCurrentThreadToRealtime() {
    pthread_t self = pthread_self();
    int oldPolicy = 0;
    sched_param oldParam{};
    pthread_getschedparam(self, &oldPolicy, &oldParam);

    const int lo = sched_get_priority_min(SCHED_RR);
    const int hi = sched_get_priority_max(SCHED_RR);
    sched_param p{};
    // With Linux's range of 1 to 99 this gives 1 + 98 / 4 = 25.
    p.sched_priority = lo + (hi - lo) / 4;
    const int rc = pthread_setschedparam(self, SCHED_RR, &p);
    if (rc == 0) return {RealtimeStatus::Applied, SCHED_RR, p.sched_priority, 0};
    if (rc == EPERM) return {RealtimeStatus::NotPermitted, oldPolicy, oldParam.sched_priority, EPERM};
    return {RealtimeStatus::Failed, oldPolicy, oldParam.sched_priority, rc};
}

}  // namespace corvantine
