// The worker's view of the pads: naming, event handling, the enable gate and
// rumble with deadlines. Runs on the gamepad worker thread only; the
// registry is the one object it shares.
#include <algorithm>
#include <cmath>

#include "cv_gamepad_internal.h"
#include "osc_normalize.h"

namespace corvantine_gamepad::io {

using Kind = BackendEvent::Kind;

GamepadIo::GamepadIo(std::unique_ptr<Backend> backend, std::shared_ptr<Registry> registry)
    : mBackend(std::move(backend)), mRegistry(std::move(registry)) {}

// The body runs while mBackend is still alive, so effects that are still playing are given back
// before the backend itself is destroyed.
GamepadIo::~GamepadIo() {
    for (const auto& slot : mRumbleSlots) mBackend->release(slot.effect);
}

void GamepadIo::connect_present() {
    for (const uint32_t id : mBackend->pads()) (void)connect_pad(id);
}

// Returns true just when a new pad was registered, which is what handle uses to decide on a
// DevicesChanged message. A pad taken up by connect_present may be announced again by a queued
// Connected event; the id check makes that second announcement silent.
bool GamepadIo::connect_pad(uint32_t id) {
    if (mPads.count(id) != 0) return false;
    const auto info = mBackend->pad(id);
    if (!info || !info->connected) return false;
    const std::string base = corvantine_osc::normalize::safe_osc_name(info->name);
    auto taken = [this](const std::string& n) {
        return std::any_of(mPads.begin(), mPads.end(),
                           [&](const auto& p) { return p.second.name == n; });
    };
    // Names must be unique because the registry, the rumble slots and the outgoing messages
    // identify a pad by name alone. Three pads with the base name "pad" become "pad", "pad_2" and
    // "pad_3"; if "pad" then leaves, the next such pad takes the freed name.
    std::string name = base;
    for (int k = 2; taken(name); ++k) name = base + "_" + std::to_string(k);
    {
        std::lock_guard<std::mutex> lock(mRegistry->mutex);
        // The entry starts from the current default, so an earlier enable or disable of "*" also
        // covers pads that arrive later.
        mRegistry->entries.push_back({name, mRegistry->default_enabled});
    }
    mPads.emplace(id, Pad{name, {}});
    return true;
}

std::vector<Out> GamepadIo::poll(std::chrono::milliseconds timeout) {
    std::vector<Out> out;
    // Waits up to the timeout for the first event, then drains what is already queued without
    // waiting, so a burst comes back as one batch in arrival order.
    auto e = mBackend->next_event(timeout);
    while (e) {
        handle(*e, out);
        e = mBackend->next_event(std::chrono::milliseconds(0));
    }
    return out;
}

void GamepadIo::handle(const BackendEvent& e, std::vector<Out>& out) {
    if (e.kind == Kind::Connected) {
        if (connect_pad(e.pad)) out.push_back({Out::DevicesChanged{}});
        return;
    }
    if (e.kind == Kind::Disconnected) {
        disconnect(e.pad, out);
        return;
    }
    const auto it = mPads.find(e.pad);
    // A negative control would become a huge index in the cast below, and a non-finite value has
    // no place in the state, so both are dropped here along with events of unregistered pads.
    if (it == mPads.end() || e.control < 0 || !std::isfinite(e.value)) return;
    const auto index = static_cast<uint32_t>(e.control);
    state::PadState& st = it->second.state;
    std::optional<state::PadEvent> ev;
    switch (e.kind) {
        case Kind::ButtonPressed: {
            if (!state::button_name(index)) return;
            // A press carries no level of its own, so an analog level already stored is kept. A
            // trigger at 0.75 has just stored 95/127 as pressed through ButtonChanged, so this
            // press changes nothing and sends nothing; a plain button has 0 stored and becomes 1.
            const float s = st.button_value(index);
            ev = st.set_button(index, s > 0.0f ? s : 1.0f, true);
            break;
        }
        case Kind::ButtonReleased: {
            if (!state::button_name(index)) return;
            // A stored full level drops to 0 on release, while a partial analog level stays as it
            // is and just the pressed flag is cleared.
            const float s = st.button_value(index);
            ev = st.set_button(index, s < 1.0f ? s : 0.0f, false);
            break;
        }
        case Kind::ButtonChanged:
            if (!state::button_name(index)) return;
            ev = st.change_button(index, e.value);
            break;
        case Kind::AxisChanged:
            if (!state::axis_name(index)) return;
            ev = st.set_axis(index, e.value);
            break;
        default: return;
    }
    if (!ev) return;
    bool enabled;
    {
        // The gate comes after the state update, so a disabled pad is still tracked. Once enabled
        // again it reports its next real change, not a difference from an outdated state.
        std::lock_guard<std::mutex> lock(mRegistry->mutex);
        enabled = mRegistry->is_enabled(it->second.name);
    }
    if (enabled) out.push_back(Out::from_pad_event(it->second.name, *ev));
}

void GamepadIo::disconnect(uint32_t id, std::vector<Out>& out) {
    const auto it = mPads.find(id);
    if (it == mPads.end()) return;
    // Copied because the erase below destroys the pad that holds the name, and both the rumble
    // slots and the registry are still to be searched by it.
    const std::string name = it->second.name;
    mPads.erase(it);
    release_slots_of(name);
    {
        std::lock_guard<std::mutex> lock(mRegistry->mutex);
        auto& v = mRegistry->entries;
        v.erase(std::remove_if(v.begin(), v.end(),
                               [&](const Registry::Entry& en) { return en.name == name; }),
                v.end());
    }
    out.push_back({Out::DevicesChanged{}});
}

void GamepadIo::release_slots_of(const std::string& device) {
    auto& v = mRumbleSlots;
    // A partition keeps the rejected slots intact behind the kept ones, so their effect handles
    // can still be read for the release; remove_if would leave unspecified values there.
    const auto keep = std::stable_partition(v.begin(), v.end(),
                                            [&](const RumbleSlot& s) { return s.device != device; });
    for (auto i = keep; i != v.end(); ++i) mBackend->release(i->effect);
    v.erase(keep, v.end());
}

namespace {
uint16_t magnitude(float level) {
    // Clamping passes NaN through, and converting NaN to an integer is undefined, hence the early
    // zero. A level of 0.5 gives 32767.
    if (std::isnan(level)) return 0;
    return static_cast<uint16_t>(std::clamp(level, 0.0f, 1.0f) * 65535.0f);
}
}  // namespace

void GamepadIo::rumble(const std::string& device, float strong, float weak, int32_t duration_ms) {
    std::vector<std::pair<uint32_t, std::string>> targets;
    for (const auto& [id, pad] : mPads)
        if (device == "*" || pad.name == device) targets.emplace_back(id, pad.name);
    for (const auto& [id, name] : targets) {
        // The old effect must go before the new one plays: the SDL backend's release sets the
        // pad's motors to zero and would silence a newer effect. This also holds each pad to one
        // slot at most.
        release_slots_of(name);
        const auto info = mBackend->pad(id);
        if (!info || !info->connected || !info->force_feedback) continue;
        const auto effect = mBackend->create_effect(id, magnitude(strong), magnitude(weak));
        if (!effect) continue;
        if (!mBackend->play(*effect)) {
            mBackend->release(*effect);
            continue;
        }
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // A duration of zero or less leaves the deadline empty, and the effect then runs until it
        // is stopped, replaced or its pad disconnects.
        if (duration_ms > 0)
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
        mRumbleSlots.push_back({*effect, deadline, name});
    }
}

void GamepadIo::rumble_stop(const std::string& device) {
    auto& v = mRumbleSlots;
    const auto keep = std::stable_partition(v.begin(), v.end(), [&](const RumbleSlot& s) {
        return !(device == "*" || s.device == device);
    });
    for (auto i = keep; i != v.end(); ++i) {
        mBackend->stop(i->effect);
        mBackend->release(i->effect);
    }
    v.erase(keep, v.end());
}

void GamepadIo::expire_rumble(std::chrono::steady_clock::time_point now) {
    auto& v = mRumbleSlots;
    const auto keep = std::stable_partition(v.begin(), v.end(), [&](const RumbleSlot& s) {
        // A deadline equal to now has expired: an effect of 200 ms started at 1000 ms ends at the
        // first call with 1200 ms or later. Slots without a deadline are kept.
        return !(s.deadline && *s.deadline <= now);
    });
    for (auto i = keep; i != v.end(); ++i) {
        mBackend->stop(i->effect);
        mBackend->release(i->effect);
    }
    v.erase(keep, v.end());
}

}  // namespace corvantine_gamepad::io
