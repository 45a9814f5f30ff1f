#include <cstring>

#include "ClockVerbs.h"
#include "EngineControl.h"
#include "OscEgress.h"

bool EngineControl::handleLinkCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size) {
    if (size < 16 || !mCorvClock || std::memcmp(data, "/clock/", 7) != 0) return false;
    const uint32_t token = ctx.sourceId;
    const ClockReplyFn reply = [this, token](const uint8_t* d, uint32_t n) {
        if (mEgress) mEgress->reply(token, d, n);
    };
    if (handleClockCoreOsc(*mCorvClock, data, size, reply)) return true;
    replyClockUnsupported(data, size, reply);
    return true;
}
