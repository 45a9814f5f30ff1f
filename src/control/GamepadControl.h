// The "/gamepad/" command family: subscriptions handled here, everything
// else passed to the I/O library's gamepad service, whose replies and
// broadcasts leave through the outbound router. Commands arrive on the
// gateway thread; pad events arrive on the service's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/OscIngress.h"
#include "cv_gamepad.h"

class OscEgress;

class GamepadControl {
public:
    GamepadControl() = default;
    ~GamepadControl() { shutdown(); }
    GamepadControl(const GamepadControl&) = delete;
    GamepadControl& operator=(const GamepadControl&) = delete;

    // Keeps the router; registers with the service once.
    void init(OscEgress* egress);
    // Unregisters and stops all rumble; the service's worker keeps running.
    void shutdown();

    // False when the packet is not a "/gamepad/" command.
    bool handleGamepadCommand(const DrainCallCtx& ctx, const uint8_t* data, uint32_t size);
    static void emitCb(void* ctx, int32_t kind, const uint8_t* osc, uint32_t len);

private:
    CvGamepad* mGamepad = nullptr;
    OscEgress* mEgress = nullptr;
    // Caller of the command being handled; gateway thread only.
    uint32_t mReplyToken = 0;
};
