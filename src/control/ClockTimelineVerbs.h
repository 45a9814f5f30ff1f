// The timeline verbs of the "/clock/" family, shared by the Link command
// handler (which offers every "/clock/" message here first) and by the MIDI
// glue (which repeats the timeline row encoding in its broadcast).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "clock/CorvClock.h"

namespace osc {
class OutboundPacketStream;
}

using ClockReplyFn = std::function<void(const uint8_t* data, uint32_t size)>;

// True when the message was one of the timeline verbs or was malformed;
// false when it is not a "/clock/" message or names a verb it does not know.
bool handleClockCoreOsc(CorvClock& clock, const uint8_t* data, uint32_t size, const ClockReplyFn& reply);

// "/clock/unsupported" with the request's address (and its final int32).
void replyClockUnsupported(const uint8_t* data, uint32_t size, const ClockReplyFn& reply);

// Six arguments per row: name, raw, bpm (f), clocking, stale, primary (i).
void appendTimelineRows(osc::OutboundPacketStream& out, const std::vector<TimelineInfo>& rows);
