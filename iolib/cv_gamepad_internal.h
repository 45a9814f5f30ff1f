// Inside the gamepad service: the wire forms, the per-pad state rules, the
// device registry shared with the command side, and GamepadIo, the worker's
// view of the pads over a small backend interface (SDL in the program, a
// scripted fake in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "osc_codec.h"

namespace corvantine_gamepad {

namespace schema {

// Argument readers by position; none when missing or of another type.
std::optional<std::string> s_at(const std::vector<corvantine_osc::osc::OscArg>& args, size_t i);
std::optional<double> f_at(const std::vector<corvantine_osc::osc::OscArg>& args, size_t i);
std::optional<int32_t> i_at(const std::vector<corvantine_osc::osc::OscArg>& args, size_t i);

std::vector<uint8_t> encode_button(const std::string& device, const std::string& control,
                                   bool pressed, float value);
std::vector<uint8_t> encode_axis(const std::string& device, const std::string& control,
                                 float value);

}  // namespace schema

namespace io {

// Connected pads by wire name, in connection order; the flag gates their
// events. Every access holds `mutex`.
struct Registry {
    struct Entry {
        std::string name;
        bool enabled = true;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    bool default_enabled = true;

    std::vector<Entry> snapshot() const { return entries; }
    // "*" sets every pad and the default; true when any flag changed.
    bool set_enabled(const std::string& device, bool on);
    bool is_enabled(const std::string& name) const;
};

}  // namespace io

namespace schema {
std::vector<uint8_t> encode_devices(std::string_view address,
                                    const std::vector<io::Registry::Entry>& entries);
}  // namespace schema

namespace state {

constexpr uint32_t kButtonLimit = 64;
// Standard control identities, numbered as the button and axis tables.
constexpr int kNoControl = -1;

std::optional<std::string_view> button_name(uint32_t index);
std::optional<std::string_view> axis_name(uint32_t index);
std::string wire_name(std::optional<std::string_view> known, std::string_view prefix,
                      uint32_t index);

// Clamped to `lo`..`hi` (by the caller) and rounded to 127 steps per unit.
float quantise(float v);
// Dead zone, rescaling and quantisation of a raw axis value.
float shape_axis(float v);

struct PadEvent {
    enum class Kind { Button, Axis };
    Kind kind;
    bool pressed = false;
    uint32_t index = 0;
    float value = 0.0f;
};

struct PadState {
    std::vector<std::pair<bool, float>> buttons;
    std::vector<float> axes;

    float button_value(uint32_t index) const;
    bool button_pressed(uint32_t index) const;
    std::optional<PadEvent> set_button(uint32_t index, float value, bool pressed);
    std::optional<PadEvent> change_button(uint32_t index, float value);
    std::optional<PadEvent> set_axis(uint32_t index, float value);
};

}  // namespace state

namespace io {

struct Out {
    struct Button {
        std::string device, control;
        float value;
        bool pressed;
    };
    struct Axis {
        std::string device, control;
        float value;
    };
    struct DevicesChanged {};
    std::variant<Button, Axis, DevicesChanged> value;

    static Out from_pad_event(const std::string& device, const state::PadEvent& e);
};

// What the device layer needs of a game-controller library.
struct BackendEvent {
    enum class Kind {
        ButtonPressed,
        ButtonRepeated,
        ButtonReleased,
        ButtonChanged,
        AxisChanged,
        Connected,
        Disconnected,
        Dropped,
        EffectCompleted,
    };
    uint32_t pad = 0;
    Kind kind = Kind::Dropped;
    int control = state::kNoControl;  // button or axis index of the tables
    float value = 0.0f;
};

struct PadInfo {
    bool connected = false;
    std::string name;
    bool force_feedback = false;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Connected pads, in the library's index order.
    virtual std::vector<uint32_t> pads() = 0;
    virtual std::optional<PadInfo> pad(uint32_t id) = 0;
    // Waits up to the timeout; a zero timeout does not wait.
    virtual std::optional<BackendEvent> next_event(std::chrono::milliseconds timeout) = 0;
    // A strong- and a weak-motor rumble bound to one pad, repeating until
    // stopped; none when the pad is gone or cannot rumble.
    virtual std::optional<uint64_t> create_effect(uint32_t pad, uint16_t strong,
                                                  uint16_t weak) = 0;
    virtual bool play(uint64_t effect) = 0;
    virtual void stop(uint64_t effect) = 0;
    // Releasing an effect ends it.
    virtual void release(uint64_t effect) = 0;
};

// The SDL game-controller layer; none when SDL cannot start.
std::unique_ptr<Backend> open_sdl_backend();

class GamepadIo {
public:
    GamepadIo(std::unique_ptr<Backend> backend, std::shared_ptr<Registry> registry);
    ~GamepadIo();
    GamepadIo(const GamepadIo&) = delete;
    GamepadIo& operator=(const GamepadIo&) = delete;

    // The pads present at start, without DevicesChanged.
    void connect_present();
    bool connect_pad(uint32_t id);
    std::vector<Out> poll(std::chrono::milliseconds timeout);
    void rumble(const std::string& device, float strong, float weak, int32_t duration_ms);
    void rumble_stop(const std::string& device);
    // Ends the rumbles whose deadline is at or before `now` (a test's clock).
    void expire_rumble(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    bool has_pads() const { return !mPads.empty(); }

private:
    struct Pad {
        std::string name;
        state::PadState state;
    };
    struct RumbleSlot {
        uint64_t effect;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::string device;
    };

    void handle(const BackendEvent& e, std::vector<Out>& out);
    void disconnect(uint32_t id, std::vector<Out>& out);
    void release_slots_of(const std::string& device);

    std::unique_ptr<Backend> mBackend;
    std::vector<RumbleSlot> mRumbleSlots;
    std::shared_ptr<Registry> mRegistry;
    std::unordered_map<uint32_t, Pad> mPads;
};

}  // namespace io

}  // namespace corvantine_gamepad
