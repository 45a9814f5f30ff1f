/*
 * Answers the OSC commands for notifications, recording and the clock offset.
 * handleCorvantineCommand filters the raw packet by size and prefix, parses it and runs the row
 * whose address matches, passing the caller's source id on as a token. The handlers act on the
 * engine or the egress, and those that answer send their reply to that token. A false result means
 * that no row matched, the packet was unusable, or a reply did not fit.
 */
#include "EngineControl.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cstring>
#include <exception>
#include <string>

#include "CorvantineEngine.h"
#include "OscEgress.h"

namespace {

constexpr char kPrefix[] = "/corvantine/";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;

// Optional arguments in order: each is taken when the next argument has its
// type; otherwise it keeps its default and the next one is tried against
// the same argument.
class OptionalArgs {
public:
    explicit OptionalArgs(const osc::ReceivedMessage& msg)
        : mIt(msg.ArgumentsBegin()), mEnd(msg.ArgumentsEnd()) {}

    std::string string(const char* fallback) {
        // The type is tested before the unchecked read, and the iterator moves only on a match.
        // With the arguments "a.wav", 16, recordStart takes the path, finds no string for the
        // format and keeps "wav", then reads 16 as the bit depth.
        if (mIt == mEnd || !mIt->IsString()) return fallback;
        return (mIt++)->AsStringUnchecked();
    }
    int32_t int32(int32_t fallback) {
        if (mIt == mEnd || !mIt->IsInt32()) return fallback;
        return (mIt++)->AsInt32Unchecked();
    }
    // Reports presence separately instead of taking a fallback, so that a caller can tell a
    // missing argument from a given 0.
    bool float32(float* out) {
        if (mIt == mEnd || !mIt->IsFloat()) return false;
        *out = (mIt++)->AsFloatUnchecked();
        return true;
    }

private:
    osc::ReceivedMessageArgumentIterator mIt;
    osc::ReceivedMessageArgumentIterator mEnd;
};

// Builds ",is" (flag, text) under `address` in N bytes and queues it for the
// caller; false when it does not fit, and then nothing is sent.
template <size_t N>
bool replyFlagText(OscEgress* egress, uint32_t token, const char* address, bool flag,
                   const std::string& text) {
    // The encoded message has to fit in N bytes. For a record reply in 1024 bytes, the padded
    // address takes 32, the type tags 4 and the flag 4. That leaves 984 for the text with its
    // terminator and padding, so up to 983 bytes of text; beyond that the stream throws.
    char buf[N];
    try {
        osc::OutboundPacketStream p(buf, N);
        p << osc::BeginMessage(address) << osc::int32(flag ? 1 : 0) << text.c_str()
          << osc::EndMessage;
        egress->reply(token, reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
        return true;
    } catch (const osc::Exception&) {
        return false;
    }
}

}  // namespace

// Addresses are compared whole, so "/corvantine/notify" does not catch the longer ones that begin
// with it, and the order of rows has no effect.
const EngineControl::Row EngineControl::kRows[] = {
    {"/corvantine/notify", &EngineControl::notify},
    {"/corvantine/notify/unregister", &EngineControl::notifyUnregister},
    {"/corvantine/notify/clear", &EngineControl::notifyClear},
    {"/corvantine/record/start", &EngineControl::recordStart},
    {"/corvantine/record/stop", &EngineControl::recordStop},
    {"/corvantine/clock/offset", &EngineControl::clockOffset},
};

bool EngineControl::handleCorvantineCommand(const DrainCallCtx& ctx, const uint8_t* data,
                                            uint32_t size) {
    // The shortest address here has 18 characters and takes 20 bytes with its terminator and
    // padding, so a smaller packet cannot hold a command. The limit also keeps the 12-byte prefix
    // comparison within the data.
    if (mEngine == nullptr || mEgress == nullptr || data == nullptr || size < 20) return false;
    if (std::memcmp(data, kPrefix, kPrefixLen) != 0) return false;
    try {
        const osc::ReceivedPacket packet(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size));
        if (!packet.IsMessage()) return false;
        const osc::ReceivedMessage msg(packet);
        for (const Row& row : kRows) {
            if (std::strcmp(msg.AddressPattern(), row.address) == 0)
                return (this->*row.run)(ctx.sourceId, msg);
        }
    } catch (const osc::Exception&) {
        // Malformed requests are ignored without an answer.
    }
    return false;
}

bool EngineControl::notify(uint32_t token, const osc::ReceivedMessage&) {
    // The caller is subscribed before the snapshot is requested; the other order would leave a gap
    // between the two. The reply goes out ahead of the snapshot, and if it does not fit, no
    // snapshot is requested.
    mEgress->subscribeCaller(token);
    if (!replyFlagText<128>(mEgress, token, "/corvantine/notify.reply", true, kVersionText))
        return false;
    mEngine->snapshotStateTo(token);
    return true;
}

bool EngineControl::notifyUnregister(uint32_t token, const osc::ReceivedMessage&) {
    mEgress->unsubscribeCaller(token);
    return true;
}

bool EngineControl::notifyClear(uint32_t, const osc::ReceivedMessage&) {
    mEgress->clearSubscribers();
    return true;
}

bool EngineControl::recordStart(uint32_t token, const osc::ReceivedMessage& msg) {
    OptionalArgs args(msg);
    const std::string path = args.string("");
    const std::string format = args.string("wav");
    const int32_t bitDepth = args.int32(24);
    // The reply text depends on the flag: the path after a successful start, the error otherwise.
    // The result returned here tells whether that reply was queued, not whether recording began.
    const CorvantineEngine::RecordResult r = mEngine->startRecording(path, format, bitDepth);
    return replyFlagText<1024>(mEgress, token, "/corvantine/record/start.reply", r.success,
                               r.success ? r.path : r.error);
}

bool EngineControl::recordStop(uint32_t token, const osc::ReceivedMessage&) {
    const CorvantineEngine::RecordResult r = mEngine->stopRecording();
    return replyFlagText<1024>(mEgress, token, "/corvantine/record/stop.reply", r.success,
                               r.success ? r.path : r.error);
}

bool EngineControl::clockOffset(uint32_t, const osc::ReceivedMessage& msg) {
    OptionalArgs args(msg);
    float seconds = 0.f;
    // Without a leading float the offset stays as it is, yet the message counts as handled.
    // Neither case sends a reply.
    if (!args.float32(&seconds)) return true;  // only a float moves the offset
    mEngine->setClockOffset(double(seconds));
    return true;
}
