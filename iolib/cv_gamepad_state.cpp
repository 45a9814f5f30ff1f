// Per-pad control state: which button and axis changes are worth a message,
// and what the controls are called on the wire. Plus the device registry.
#include <algorithm>
#include <array>
#include <cmath>

#include "cv_gamepad_internal.h"

namespace corvantine_gamepad {

namespace state {

namespace {
// The position is the control index used by the backend and by PadState, so moving an entry
// renames controls on the wire. Index 6, for example, is the left trigger.
constexpr std::array<std::string_view, 17> kButtons = {
    "south",  "east",       "west",        "north",   "left_shoulder", "right_shoulder",
    "left_trigger", "right_trigger", "select", "start", "left_thumb",  "right_thumb",
    "dpad_up", "dpad_down", "dpad_left",   "dpad_right", "mode"};
constexpr std::array<std::string_view, 6> kAxes = {"left_x",  "left_y", "right_x",
                                                   "right_y", "dpad_x", "dpad_y"};
// Below this magnitude a stick reads as centred; the rest of the travel is
// stretched back to full scale.
constexpr double kDeadZone = 0.08;
// Hysteresis of analog buttons fed by changed values alone.
constexpr float kStayPressedAbove = 0.3f;
// A level rising through 0.5 to 0.6 presses at 0.6; falling back to 0.4 it stays pressed, and at
// 0.3 it is released.
constexpr float kPressAtOrAbove = 0.6f;
}  // namespace

std::optional<std::string_view> button_name(uint32_t index) {
    if (index < kButtons.size()) return kButtons[index];
    return std::nullopt;
}

std::optional<std::string_view> axis_name(uint32_t index) {
    if (index < kAxes.size()) return kAxes[index];
    return std::nullopt;
}

// A control outside the tables still gets a usable name: index 20 with the prefix "button" becomes
// "button_20".
std::string wire_name(std::optional<std::string_view> known, std::string_view prefix,
                      uint32_t index) {
    if (known) return std::string(*known);
    return std::string(prefix) + "_" + std::to_string(index);
}

// Rounds to steps of 1/127, so that small jitter ends on the same value and can be recognised as
// no change. Quantising a result again returns the same value.
float quantise(float v) {
    return static_cast<float>(std::round(static_cast<double>(v) * 127.0) / 127.0);
}

float shape_axis(float v) {
    const double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
    const double mag = std::fabs(c);
    if (mag < kDeadZone) return 0.0f;
    // Subtracting the dead zone first lets the output start from 0 at its edge instead of jumping
    // to 0.08. An input of 0.31 becomes 0.23 / 0.92 = 0.25, then 32/127 after rounding.
    const double scaled = std::min((mag - kDeadZone) / (1.0 - kDeadZone), 1.0);
    return quantise(static_cast<float>(c < 0 ? -scaled : scaled));
}

// Buttons that have not been set yet have no slot and read as 0, matching the released slots that
// set_button creates when it grows the vector.
float PadState::button_value(uint32_t index) const {
    return index < buttons.size() ? buttons[index].second : 0.0f;
}

bool PadState::button_pressed(uint32_t index) const {
    return index < buttons.size() && buttons[index].first;
}

std::optional<PadEvent> PadState::set_button(uint32_t index, float value, bool pressed) {
    // The limit bounds the resize below, which grows the vector up to the index given.
    if (index >= kButtonLimit || !std::isfinite(value)) return std::nullopt;
    if (buttons.size() <= index) buttons.resize(index + 1, {false, 0.0f});
    const float q = quantise(std::clamp(value, 0.0f, 1.0f));
    auto& slot = buttons[index];
    // Compared after rounding, so 0.500 followed by 0.502 is silent, both being 64/127. A change
    // of the pressed flag alone still counts as a change.
    if (slot.first == pressed && slot.second == q) return std::nullopt;
    slot = {pressed, q};
    return PadEvent{PadEvent::Kind::Button, pressed, index, q};
}

// For sources that report just a level: the pressed flag is derived from the level and the
// previous flag, and set_button then decides whether anything changed.
std::optional<PadEvent> PadState::change_button(uint32_t index, float value) {
    const bool was = button_pressed(index);
    const bool pressed = was ? value > kStayPressedAbove : value >= kPressAtOrAbove;
    return set_button(index, value, pressed);
}

std::optional<PadEvent> PadState::set_axis(uint32_t index, float value) {
    if (!std::isfinite(value)) return std::nullopt;
    const float q = shape_axis(value);
    // The index has no upper limit here, so callers must bound it; GamepadIo passes just indices
    // that axis_name knows. New axes start at 0, so a first reading at the centre sends nothing.
    if (axes.size() <= index) axes.resize(index + 1, 0.0f);
    if (axes[index] == q) return std::nullopt;
    axes[index] = q;
    return PadEvent{PadEvent::Kind::Axis, false, index, q};
}

}  // namespace state

namespace io {

// Returns whether anything changed; an unknown device also gives false. The methods here do not
// lock, so the caller must hold the registry's mutex.
bool Registry::set_enabled(const std::string& device, bool on) {
    if (device == "*") {
        // The default is part of the comparison, so "*" can report a change even with no pads
        // connected.
        bool changed = default_enabled != on;
        default_enabled = on;
        for (auto& e : entries) {
            changed = changed || e.enabled != on;
            e.enabled = on;
        }
        return changed;
    }
    for (auto& e : entries) {
        // Names are unique among connected pads, so the search ends at the first match.
        if (e.name != device) continue;
        const bool changed = e.enabled != on;
        e.enabled = on;
        return changed;
    }
    return false;
}

// A name that is not registered counts as disabled.
bool Registry::is_enabled(const std::string& name) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.name == name && e.enabled; });
}

Out Out::from_pad_event(const std::string& device, const state::PadEvent& e) {
    if (e.kind == state::PadEvent::Kind::Button)
        return {Button{device, state::wire_name(state::button_name(e.index), "button", e.index),
                       e.value, e.pressed}};
    return {Axis{device, state::wire_name(state::axis_name(e.index), "axis", e.index), e.value}};
}

}  // namespace io

}  // namespace corvantine_gamepad
