/*
 * Answers engine-level OSC commands by matching the address against a fixed table and running the
 * member function found there. A verb reads its optional arguments in order through one small
 * cursor class, calls the engine through its port, and builds a reply in a stack buffer that is
 * queued for the caller's token. Work that may hold a device for long is mostly posted to the
 * device task queue, and its outcome is then sent from that task. Listing and report requests
 * share state under one mutex, so that requests arriving while a task waits are served by that
 * task. The engine and egress pointers must be set first, since the verbs use them without a check
 * of their own.
 */
#include "control/EngineControl.h"

#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "CorvantineVersion.h"
#include "devices/DevicePolicy.h"
#include "devices/DeviceSupervisor.h"
#include "lanes/ReplyRing.h"
#include "synth/common/LogText.h"
#include "transport/OscEgress.h"

namespace engine_control_file {
namespace {

constexpr char kControlPrefix[] = "/corvantine/";
// Leaves out the terminating zero, so the 12 characters compared also match the longer addresses
// that begin with them.
constexpr size_t kControlPrefixLen = sizeof kControlPrefix - 1;

// Optional arguments in order: each is taken when the next argument has its
// type; otherwise it keeps its default and the next one is tried against
// the same argument.
class ControlArgs {
public:
    // The iterators point into the received message, so an instance must not outlive the packet it
    // was built from, nor be captured by a queued task.
    explicit ControlArgs(const osc::ReceivedMessage& msg)
        : mIt(msg.ArgumentsBegin()), mEnd(msg.ArgumentsEnd()) {}

    std::string string(const char* fallback) {
        if (mIt == mEnd || !mIt->IsString()) return fallback;
        ++mTaken;
        return (mIt++)->AsStringUnchecked();
    }
    // A mismatch consumes nothing. For a device switch sent as name, int 512, the float read
    // before this one fails and leaves the rate at 0, then 512 is taken here as the buffer size.
    // With int 512 followed by float 48000, the float is never taken, because the rate has already
    // had its turn.
    int32_t int32(int32_t fallback) {
        if (mIt == mEnd || !mIt->IsInt32()) return fallback;
        ++mTaken;
        return (mIt++)->AsInt32Unchecked();
    }
    // Leaves `*out` untouched when it returns false, so the caller must set the default
    // beforehand.
    bool float32(float* out) {
        if (mIt == mEnd || !mIt->IsFloat()) return false;
        ++mTaken;
        *out = (mIt++)->AsFloatUnchecked();
        return true;
    }
    // The next argument's type tag; 0 when none is left.
    char nextTag() const { return mIt == mEnd ? 0 : mIt->TypeTag(); }
    // The next argument's place, 1 the first.
    int position() const { return mTaken + 1; }
    // The next argument as a refusal shows what came: "the string "float99"".
    std::string nextShown() const {
        // Only looks at the argument and does not advance, so the tag, the position and this text
        // all describe the same argument.
        if (mIt == mEnd) return "nothing";
        char text[96];
        switch (mIt->TypeTag()) {
            case 's':
            case 'S': {
                const char* s = mIt->AsStringUnchecked();
                // The shown part holds at most 63 characters. With the 12 before it, the closing
                // quote and the three dots, that makes 79, which fits the 96 bytes of `text`.
                char shown[64];
                log_escape(shown, sizeof shown, s, 48);
                std::snprintf(text, sizeof text, "the string \"%s\"%s", shown, std::strlen(s) > 48 ? "..." : "");
                return text;
            }
            case 'f': std::snprintf(text, sizeof text, "the float %g", double(mIt->AsFloatUnchecked())); return text;
            case 'd': std::snprintf(text, sizeof text, "the double %g", mIt->AsDoubleUnchecked()); return text;
            case 'h': return "an int64";
            case 'b': return "a blob";
            case 'T': return "true";
            case 'F': return "false";
            case 'N': return "nil";
            case 'I': return "infinity";
            default: return "an argument of another type";
        }
    }

private:
    osc::ReceivedMessageArgumentIterator mIt;
    osc::ReceivedMessageArgumentIterator mEnd;
    // Counts arguments taken, not parameters tried. If a record request sends a path and then a
    // float, the format keeps its default without counting, and the refusal names argument 2,
    // which is the float's real place in the message.
    int mTaken = 0;
};

// Builds ",is" (flag, text) under `address` in N bytes and queues it for the
// caller; false when it does not fit, and then nothing is sent.
// Builds a message under `address` in N bytes with what `body` adds and
// queues it for the caller; false when it does not fit, and then nothing is sent.
template <size_t N, class Body>
bool replyWith(OscEgress* egress, uint32_t token, const char* address, Body&& body) {
    char buf[N];
    // The packet stream throws an exception derived from osc::Exception when the buffer runs out.
    // That can happen at any step before the reply call, so a message cut short is never queued.
    try {
        osc::OutboundPacketStream p(buf, N);
        p << osc::BeginMessage(address);
        body(p);
        p << osc::EndMessage;
        egress->reply(token, reinterpret_cast<const uint8_t*>(p.Data()), uint32_t(p.Size()));
        return true;
    } catch (const osc::Exception&) {
        return false;
    }
}

// ",i 1" on success, ",is 0 error" otherwise.
bool replyOutcome(OscEgress* egress, uint32_t token, const char* address, bool ok, const std::string& error) {
    return replyWith<1024>(egress, token, address, [&](osc::OutboundPacketStream& p) {
        p << osc::int32(ok ? 1 : 0);
        if (!ok) p << error.c_str();
    });
}

// Sends the text on success as well, unlike replyOutcome, which adds it only on failure. N has to
// cover the address, the type tags and the padding too: "/corvantine/notify.reply" in 128 bytes
// uses 28 + 4 + 4, which leaves 92 for the text with its terminating zero.
template <size_t N>
bool replyFlagText(OscEgress* egress, uint32_t token, const char* address, bool flag,
                   const std::string& text) {
    return replyWith<N>(egress, token, address, [&](osc::OutboundPacketStream& p) {
        p << osc::int32(flag ? 1 : 0) << text.c_str();
    });
}

}  // namespace
}  // namespace engine_control_file

// Addresses are compared whole, so "/corvantine/notify" does not catch "/corvantine/notify/clear"
// and the order of the rows does not matter. A new verb needs a row here and a member function
// with the Verb signature.
const EngineControl::Row EngineControl::kRows[] = {
    {"/corvantine/notify", &EngineControl::notify},
    {"/corvantine/notify/unregister", &EngineControl::notifyUnregister},
    {"/corvantine/notify/clear", &EngineControl::notifyClear},
    {"/corvantine/record/start", &EngineControl::recordStart},
    {"/corvantine/record/stop", &EngineControl::recordStop},
    {"/corvantine/clock/offset", &EngineControl::clockOffset},
    {"/corvantine/summary", &EngineControl::summary},
    {"/corvantine/devices/list", &EngineControl::devicesList},
    {"/corvantine/devices/current", &EngineControl::devicesCurrent},
    {"/corvantine/devices/switch", &EngineControl::devicesSwitch},
    {"/corvantine/devices/reopen", &EngineControl::devicesReopen},
    {"/corvantine/devices/report", &EngineControl::devicesReport},
    {"/corvantine/devices/mode", &EngineControl::devicesMode},
    {"/corvantine/drivers/list", &EngineControl::driversList},
    {"/corvantine/drivers/switch", &EngineControl::driversSwitch},
    {"/corvantine/inputs/enable", &EngineControl::inputsEnable},
};

bool EngineControl::handleCorvantineCommand(const DrainCallCtx& ctx, const uint8_t* data,
                                            uint32_t size) {
    using namespace engine_control_file;
    // The shortest address in the table, "/corvantine/notify", has 18 characters and takes 20
    // bytes once terminated and padded to a multiple of four. The bound also keeps the prefix
    // comparison inside the packet.
    if (mEngine == nullptr || mEgress == nullptr || data == nullptr || size < 20) return false;
    if (std::memcmp(data, kControlPrefix, kControlPrefixLen) != 0) return false;
    // The verb runs inside this block too, so an osc::Exception that escapes from it ends in the
    // same false as a malformed packet.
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

bool EngineControl::answerBesideTheGateway(uint32_t token, const uint8_t* data, uint32_t size) {
    static constexpr char kAddress[] = "/corvantine/devices/current";
    // `sizeof` counts the terminating zero, so 28 bytes are compared and a longer address that
    // merely starts the same way is not accepted.
    if (mEngine == nullptr || mEgress == nullptr || data == nullptr || size < sizeof kAddress ||
        std::memcmp(data, kAddress, sizeof kAddress) != 0)
        return false;
    try {
        const osc::ReceivedPacket packet(reinterpret_cast<const char*>(data), osc::osc_bundle_element_size_t(size));
        if (!packet.IsMessage()) return false;
        return devicesCurrent(token, osc::ReceivedMessage(packet));
    } catch (const osc::Exception&) {
        return false;
    }
}

bool EngineControl::notify(uint32_t token, const osc::ReceivedMessage&) {
    // Subscribing comes before the snapshot, so there is no gap in which the caller has its
    // starting state but is not yet on the route. A reply that does not fit ends the command
    // before the snapshot.
    mEgress->subscribe(Route::Notify, token);
    if (!engine_control_file::replyFlagText<128>(mEgress, token, "/corvantine/notify.reply", true, kCorvantineVersion))
        return false;
    mEngine->snapshotStateTo(token);
    return true;
}

bool EngineControl::notifyUnregister(uint32_t token, const osc::ReceivedMessage&) {
    mEgress->unsubscribe(Route::Notify, token);
    return true;
}

// Passes no token on, so the clearing is not tied to the client that asked. No reply is sent.
bool EngineControl::notifyClear(uint32_t, const osc::ReceivedMessage&) {
    mEgress->clearNotify();
    return true;
}

bool EngineControl::recordStart(uint32_t token, const osc::ReceivedMessage& msg) {
    engine_control_file::ControlArgs args(msg);
    const std::string path = args.string("");
    const std::string format = args.string("wav");
    // A depth of another type (a sample format word, as "/b_write" takes
    // one, or a float) would record 24 bits without a word.
    if (const char tag = args.nextTag(); !path.empty() && tag != 0 && tag != 'i')
        return engine_control_file::replyFlagText<1024>(
            mEgress, token, "/corvantine/record/start.reply", false,
            "argument " + std::to_string(args.position()) +
                " must be the bit depth, an int: 16, 24 or 32 (wav only); got " + args.nextShown());
    // With a path given, only an int or nothing can come next here. With an empty path the type
    // check above is skipped, a wrong type leaves the depth at 24, and startRecording is left to
    // judge the empty path.
    const int32_t bitDepth = args.int32(24);
    // Must be passed for every client request: a null caller stands for the process itself when
    // the path is judged. The pointer refers to a local and is valid only during the call.
    const ReplyAddress caller = cv_ring_reply_address(token);
    const RecordResult r = mEngine->startRecording(path, format, bitDepth, &caller);
    return engine_control_file::replyFlagText<1024>(mEgress, token, "/corvantine/record/start.reply", r.success,
                               r.success ? r.path : r.error);
}

bool EngineControl::recordStop(uint32_t token, const osc::ReceivedMessage&) {
    const RecordResult r = mEngine->stopRecording();
    return engine_control_file::replyFlagText<1024>(mEgress, token, "/corvantine/record/stop.reply", r.success,
                               r.success ? r.path : r.error);
}

// An int or a missing argument changes nothing, so sending int 0 does not reset the offset. The
// command still counts as handled, and no reply is sent in either case.
bool EngineControl::clockOffset(uint32_t, const osc::ReceivedMessage& msg) {
    engine_control_file::ControlArgs args(msg);
    float seconds = 0.f;
    if (!args.float32(&seconds)) return true;  // only a float moves the offset
    mEngine->setClockOffset(double(seconds));
    return true;
}

bool EngineControl::summary(uint32_t, const osc::ReceivedMessage&) {
    // Built once, on the first request, and sent by its size, without a terminating zero. It goes
    // out through the debug call, which gets no token, rather than as a reply to the caller.
    static const std::string kText = std::string("\x01\nv") + kCorvantineMajorMinor + " Ready...";
    mEgress->debug(kText.data(), uint32_t(kText.size()));
    return true;
}

bool EngineControl::devicesList(uint32_t token, const osc::ReceivedMessage&) {
    using namespace engine_control_file;
    // No rows, but a listing still ends with its closing message.
    if (mEngine->isHeadless() &&
        !replyOutcome(mEgress, token, "/corvantine/devices/list.reply", false, DeviceSupervisor::kHeadlessRefusal))
        return false;
    if (mEngine->isHeadless())
        return replyWith<256>(mEgress, token, "/corvantine/devices/list.done", [](osc::OutboundPacketStream&) {});
    // A listing opens every device it lists, and waits for a device step in
    // progress: it runs with the device work, not in the way of every
    // client's commands.
    std::lock_guard<std::mutex> lock(mListingMutex);
    // Only the request that finds the list empty posts a task: three requests before it starts
    // give one scan and three answers. A client that asks twice is in the list twice and gets two
    // listings. The mutex is held while posting, so postDeviceTask must not run the task inside
    // the call, as runListing locks the same mutex.
    mListingCallers.push_back(token);
    if (mListingCallers.size() == 1) mEngine->postDeviceTask([this] { runListing(); });
    return true;
}

void EngineControl::runListing() {
    using namespace engine_control_file;
    // Taking the whole list before the scan starts means that a request arriving during the scan
    // finds it empty and posts a new task. Nobody is answered with a scan that began before they
    // asked.
    std::vector<uint32_t> callers;
    {
        std::lock_guard<std::mutex> lock(mListingMutex);
        callers.swap(mListingCallers);
    }
    // Runs without the mutex, so that a slow scan does not block a gateway request that wants to
    // join the next listing.
    const std::vector<DeviceInfo> rows = mEngine->listDevices(true);
    for (const uint32_t token : callers) {
        // Every listed device goes out: no Linux device type reports a
        // transport class, so none is known to be wireless.
        bool sent = true;
        for (const DeviceInfo& d : rows) {
            sent = replyWith<4096>(mEgress, token, "/corvantine/devices/list.reply", [&](osc::OutboundPacketStream& p) {
                p << d.name.c_str() << d.typeName.c_str() << osc::int32(d.maxOutputChannels)
                  << osc::int32(d.maxInputChannels);
                // The sample rates are the last arguments and vary in number, so a client learns
                // how many there are from the type tags.
                for (double r : d.availableSampleRates) p << float(r);
            });
            if (!sent) break;
        }
        // The closing message tells the client that every row was queued, so it is held back when
        // one did not fit. With no devices it is the only message sent.
        if (sent) (void)replyWith<256>(mEgress, token, "/corvantine/devices/list.done", [](osc::OutboundPacketStream&) {});
    }
}

// May run on any thread through answerBesideTheGateway, even while a switch holds the device, so
// nothing that waits for a device step may be added here.
bool EngineControl::devicesCurrent(uint32_t token, const osc::ReceivedMessage&) {
    using namespace engine_control_file;
    if (mEngine->isHeadless())
        return replyOutcome(mEgress, token, "/corvantine/devices/current.reply", false,
                            DeviceSupervisor::kHeadlessRefusal);
    // A switch may hold the device for seconds: the answer does not wait for it.
    const CurrentDeviceInfo cur = mEngine->currentDeviceWithoutWaiting();
    // Last, so that readers of the first six keep working: the blocks the
    // world rendered on the timer in a device's place, which no device asked
    // for (none found yet, gone, or stalled).
    const auto timerBlocks = static_cast<int64_t>(mEngine->blocksOnTimerForDevice());
    return replyWith<1024>(mEgress, token, "/corvantine/devices/current.reply", [&](osc::OutboundPacketStream& p) {
        p << cur.name.c_str() << cur.typeName.c_str() << float(cur.activeSampleRate) << osc::int32(cur.activeBufferSize)
          << osc::int32(cur.activeOutputChannels) << osc::int32(cur.activeInputChannels) << osc::int64(timerBlocks);
    });
}

bool EngineControl::devicesSwitch(uint32_t token, const osc::ReceivedMessage& msg) {
    using namespace engine_control_file;
    ControlArgs args(msg);
    const std::string device = args.string("");
    float rate = 0.f;
    (void)args.float32(&rate);
    // Arguments left out stay 0 or empty and are passed on as such, so 0 reaches
    // scheduleDeviceSwitch as "not given" for both rate and buffer size.
    const int32_t bufferSize = args.int32(0);
    const std::string input = args.string("");

    if (mEngine->isHeadless())
        return replyOutcome(mEgress, token, "/corvantine/devices/switch.reply", false,
                            DeviceSupervisor::kHeadlessRefusal);
    if (device == tavomir::device::kSystemDevice || mEngine->isSyntheticDefaultPick(device)) {
        // The reply is sent from the task, once the outcome is known. The token is copied because
        // the message is gone by then, and `this` is captured, so the object must outlive the
        // tasks it has queued.
        mEngine->postDeviceTask([this, token] {
            const std::string err = mEngine->setDeviceMode("");
            (void)replyOutcome(mEgress, token, "/corvantine/devices/switch.reply", err.empty(), err);
            if (err.empty()) mEngine->sendDeviceReport();
        });
        return true;
    }
    // Turns inputs off on the device now in use, on the calling thread. The mode is first set to
    // that device's name, unless the name is empty, and only then are 0 input channels asked for.
    if (input == tavomir::device::kNoInputDevice) {
        const CurrentDeviceInfo cur = mEngine->currentDevice();
        if (!cur.name.empty()) mEngine->forceDeviceMode(cur.name);
        const SwapResult r = mEngine->enableInputChannels(0);
        const bool sent = replyOutcome(mEgress, token, "/corvantine/devices/switch.reply", r.success, r.error);
        if (r.success) mEngine->sendDeviceReport();
        return sent;
    }
    // An empty refusal means go ahead.
    if (const std::string refusal = mEngine->refuseSwitchRequest(device, input); !refusal.empty())
        return replyOutcome(mEgress, token, "/corvantine/devices/switch.reply", false, refusal);
    mEngine->scheduleDeviceSwitch(device, input, double(rate), bufferSize);
    // This 1 says only that the switch was scheduled. scheduleDeviceSwitch returns nothing, so the
    // outcome cannot be part of this reply.
    return replyWith<128>(mEgress, token, "/corvantine/devices/switch.reply",
                          [](osc::OutboundPacketStream& p) { p << osc::int32(1); });
}

bool EngineControl::devicesReopen(uint32_t token, const osc::ReceivedMessage&) {
    std::string reason;
    const bool ok = mEngine->requestAudioRecovery(reason);
    return engine_control_file::replyFlagText<512>(mEgress, token, "/corvantine/devices/reopen.reply", ok, reason);
}

bool EngineControl::devicesReport(uint32_t token, const osc::ReceivedMessage& msg) {
    engine_control_file::ControlArgs args(msg);
    // A missing port reads as 0 and, like -5 or 70000, falls outside the range, so the sender
    // itself is subscribed instead of a port.
    const int32_t port = args.int32(0);
    // A port no UDP socket can have is not a port to send to.
    if (port >= 1 && port <= 65535)
        mEgress->subscribeNotifyPort(port);
    else
        mEgress->subscribe(Route::Notify, token);
    std::lock_guard<std::mutex> lock(mListingMutex);
    // The caller is subscribed before this test. The flag is cleared before a report is sent, so
    // finding it set means that the waiting report has not gone out yet and will come after the
    // subscription.
    if (mReportQueued) return true;
    mReportQueued = true;
    mEngine->postDeviceTask([this] {
        {
            std::lock_guard<std::mutex> queued(mListingMutex);
            // Cleared before the report rather than after it, so that a request arriving while the
            // report is being sent queues another one. The lock ends with this block and is not
            // held during the report.
            mReportQueued = false;
        }
        mEngine->sendDeviceReport();
    });
    return true;
}

bool EngineControl::devicesMode(uint32_t token, const osc::ReceivedMessage& msg) {
    using namespace engine_control_file;
    ControlArgs args(msg);
    std::string mode = args.string("");
    mEngine->postDeviceTask([this, token, mode = std::move(mode)] {
        const std::string err = mEngine->setDeviceMode(mode);
        // Taken so that the mode is not read in the middle of another device step. It is locked
        // after setDeviceMode has returned, so the reply gives the mode in force at this moment,
        // which need not be the one requested.
        std::lock_guard<std::recursive_mutex> gate(mEngine->deviceSwapMutex());
        const std::string now = mEngine->deviceMode();
        (void)replyWith<1024>(mEgress, token, "/corvantine/devices/mode.reply", [&](osc::OutboundPacketStream& p) {
            // The mode comes first, even on failure, so a client whose request was refused still
            // learns what applies. The flag is the second argument here, not the first as in most
            // replies.
            p << now.c_str() << osc::int32(err.empty() ? 1 : 0);
            if (!err.empty()) p << err.c_str();
        });
    });
    return true;
}

bool EngineControl::driversList(uint32_t token, const osc::ReceivedMessage&) {
    using namespace engine_control_file;
    if (mEngine->isHeadless())
        return replyOutcome(mEgress, token, "/corvantine/drivers/list.reply", false, DeviceSupervisor::kHeadlessRefusal);
    const std::vector<std::string> drivers = mEngine->listDriversForClient();
    const std::string current = mEngine->currentDriverForClient();
    // The current driver is the first string and the full list follows, so two drivers give three
    // strings. The headless refusal starts with an int instead, which lets a client tell the two
    // apart by the first type tag.
    return replyWith<4096>(mEgress, token, "/corvantine/drivers/list.reply", [&](osc::OutboundPacketStream& p) {
        p << current.c_str();
        for (const auto& d : drivers) p << d.c_str();
    });
}

bool EngineControl::driversSwitch(uint32_t token, const osc::ReceivedMessage& msg) {
    using namespace engine_control_file;
    ControlArgs args(msg);
    const std::string driver = args.string("");
    // Asked before anything is queued, so a refused request gets one reply and no "switch.done".
    if (const std::string refusal = mEngine->refuseDriverSwitch(driver); !refusal.empty())
        return replyFlagText<1024>(mEgress, token, "/corvantine/drivers/switch.reply", false, refusal);
    // The switch takes seconds when it fails (a device that will not open,
    // then the way back): it runs on the device thread, so that the gateway
    // goes on serving every other client, and its outcome follows the
    // acceptance.
    const bool accepted = replyWith<128>(mEgress, token, "/corvantine/drivers/switch.reply",
                                         [](osc::OutboundPacketStream& p) { p << osc::int32(1); });
    // Posted after the acceptance has been queued, because a task that ran at once could otherwise
    // put its outcome ahead of it. `driver` is captured by value, as this function returns before
    // the switch is over.
    mEngine->postDeviceTask([this, token, driver] {
        const SwapResult r = mEngine->switchDriver(driver);
        if (r.success) {
            const std::string now = mEngine->currentDriver();
            (void)replyWith<1024>(mEgress, token, "/corvantine/drivers/switch.done", [&](osc::OutboundPacketStream& p) {
                // Success carries flag, driver, sample rate and buffer size, while failure carries
                // flag and error text. A client has to read the flag before it interprets the
                // second argument.
                p << osc::int32(1) << now.c_str() << float(r.sampleRate) << osc::int32(r.bufferSize);
            });
            mEngine->sendDeviceReport();
        } else {
            (void)replyFlagText<1024>(mEgress, token, "/corvantine/drivers/switch.done", false, r.error);
        }
    });
    return accepted;
}

bool EngineControl::inputsEnable(uint32_t token, const osc::ReceivedMessage& msg) {
    using namespace engine_control_file;
    ControlArgs args(msg);
    // A missing or non-int argument counts as 0, so the bare command asks for no input channels.
    const int32_t count = args.int32(0);
    const CurrentDeviceInfo cur = mEngine->currentDevice();
    // Same order as the no-input case of a device switch: the mode is tied to the current device
    // before its channels change. With an empty device name the mode is left as it is.
    if (!cur.name.empty()) mEngine->forceDeviceMode(cur.name);
    const SwapResult r = mEngine->enableInputChannels(count);
    if (!r.success) return replyFlagText<1024>(mEgress, token, "/corvantine/inputs/enable.reply", false, r.error);
    const bool sent = replyWith<1024>(mEgress, token, "/corvantine/inputs/enable.reply", [&](osc::OutboundPacketStream& p) {
        // Returns the count that was asked for, not a figure read back from the device.
        p << osc::int32(1) << osc::int32(count);
    });
    mEngine->sendDeviceReport();
    return sent;
}
