#include "ClockVerbs.h"

#include <oscpack/osc/OscOutboundPacketStream.h>

// The timeline verbs are not served yet: every "/clock/" message falls
// through to the Link handler's own verbs.
bool handleClockCoreOsc(CorvClock&, const uint8_t*, uint32_t, const ClockReplyFn&) { return false; }

void replyClockUnsupported(const uint8_t*, uint32_t, const ClockReplyFn&) {}

void appendTimelineRows(osc::OutboundPacketStream& out, const std::vector<TimelineInfo>& rows) {
    for (const TimelineInfo& r : rows) {
        out << r.name.c_str() << r.raw.c_str() << float(r.bpm) << osc::int32(r.clocking ? 1 : 0)
            << osc::int32(r.stale ? 1 : 0) << osc::int32(r.primary ? 1 : 0);
    }
}
