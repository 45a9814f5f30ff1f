// Test-only virtual pads for the gamepad service's SDL layer.
//
// A pad that the test process attaches would live in the test process only
// (SDL's virtual joysticks belong to the process that creates them), so the
// end-to-end tests ask the server to attach them itself:
//
//   CORVANTINE_TEST_VIRTUAL_GAMEPADS=<count>:<directory>
//
// attaches <count> rumble-capable pads named "Corvantine Test Pad" when the
// gamepad worker opens SDL, and binds the Unix datagram socket
// <directory>/pads.sock, which takes one text command per datagram:
//
//   attach <rumble 0|1> <name...>    another pad (k counts attaches from 0)
//   detach <k>
//   button <k> <SDL controller button> <0|1>
//   axis <k> <SDL controller axis> <-32768..32767>
//
// Every rumble request SDL hands a virtual pad is appended to
// <directory>/rumble.log as "rumble <k> <low> <high> <steady-clock ms>".
// Without the variable nothing here is created and nothing changes.
#pragma once

#include <memory>

namespace corvantine_gamepad::sdl {

class VirtualPads {
public:
    virtual ~VirtualPads() = default;
    // Carries out the commands that have arrived; call on the SDL thread.
    virtual void service() = 0;
};

// Null unless the variable is set and names a usable directory.
std::unique_ptr<VirtualPads> virtual_pads_from_environment();

}  // namespace corvantine_gamepad::sdl
