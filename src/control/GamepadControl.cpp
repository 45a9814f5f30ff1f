/*
 * Routes "/gamepad/" commands and carries the gamepad service's output back to clients.
 * Subscriptions are handled here, and other commands go on to the service while it exists. The
 * service answers through emitCb, where kind 1 is a reply to the caller stored in mReplyToken and
 * other kinds are logged if they are a device list, then broadcast to the Gamepad route.
 */
#include "control/GamepadControl.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "transport/OscEgress.h"
#include "transport/SubscribeAck.h"
#include "osc_codec.h"

namespace gamepad_control_file {
namespace {

using corvantine_osc::osc::OscArg;
using corvantine_osc::osc::OscKind;

constexpr char kGamepadPrefix[] = "/gamepad/";
constexpr NotifyCategory kGamepadNotify{Route::Gamepad, "/gamepad/notify/subscribe", "/gamepad/notify/unsubscribe",
                                        "/gamepad/notify/subscribe.reply", StartState::NewSubscriberBeforeAck};

// The broadcast device list ("/gamepad/devices": count, then name and flag
// per pad) as one log line.
void logGamepadDevicesChange(const uint8_t* data, uint32_t len) {
    const auto msg = corvantine_osc::osc::decode(data, len);
    if (!msg || msg->address != "/gamepad/devices") return;
    const auto& a = msg->args;
    if (a.empty() || a[0].kind() != OscKind::Int) return;
    const int32_t n = std::get<int32_t>(a[0].value);
    std::string names;
    for (int32_t i = 0; i < n; ++i) {
        // Names sit at odd positions, after the count: pad 0 at argument 1, pad 1 at 3. A count
        // larger than the arguments present just ends the list.
        const size_t at = 1 + 2 * static_cast<size_t>(i);
        if (at >= a.size()) break;
        const auto* s = std::get_if<corvantine_osc::osc::StringArg>(&a[at].value);
        if (s == nullptr) return;
        if (!names.empty()) names += ", ";
        names += s->text;
    }
    std::fprintf(stderr, "[gamepad] devices: [%s]\n", names.c_str());
    std::fflush(stderr);
}

}  // namespace
}  // namespace gamepad_control_file

void GamepadControl::init(OscEgress* egress) {
    mEgress = egress;
    if (mGamepad == nullptr) mGamepad = cv_gamepad_create(this, &GamepadControl::emitCb);
}

void GamepadControl::shutdown() {
    // Makes a second call harmless, as when the destructor follows an explicit shutdown.
    if (mGamepad == nullptr) return;
    cv_gamepad_destroy(mGamepad);
    mGamepad = nullptr;
}


bool GamepadControl::handleGamepadCommand(const DrainCallCtx& ctx, const uint8_t* data,
                                          uint32_t size) {
    using namespace gamepad_control_file;
    if (data == nullptr || size < 12 || std::memcmp(data, kGamepadPrefix, 9) != 0) return false;
    // Must be set before the service sees the command, because emitCb addresses kind 1 replies
    // with it.
    mReplyToken = ctx.sourceId;
    const bool subscription = handleNotifySubscription(mEgress, kGamepadNotify, ctx.sourceId, data, size, [this] {
        if (mGamepad != nullptr) cv_gamepad_emit_devices(mGamepad);
    });
    if (!subscription && mGamepad != nullptr) cv_gamepad_handle_osc(mGamepad, data, size);
    return true;
}

void GamepadControl::emitCb(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len) {
    auto* self = static_cast<GamepadControl*>(ctx);
    if (self == nullptr || self->mEgress == nullptr) return;
    if (kind == 1) {
        self->mEgress->reply(self->mReplyToken, osc, len);
        return;
    }
    gamepad_control_file::logGamepadDevicesChange(osc, len);
    self->mEgress->broadcast(Route::Gamepad, osc, len);
}
