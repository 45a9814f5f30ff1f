// The gamepad service over SDL's game-controller layer: pads with a known
// mapping, their events translated to the service's control tables, and
// rumble. Everything here runs on the gamepad worker thread, which is also
// the thread that starts SDL.
#include <SDL.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cv_gamepad_internal.h"
#include "cv_gamepad_virtual.h"

namespace corvantine_gamepad::io {

namespace {

using Kind = BackendEvent::Kind;

// Analog triggers reach SDL as axes; like the other controls they are
// buttons here, pressed and released at these levels.
constexpr std::chrono::milliseconds kIdleLook{12};
// After a device node comes or changes, SDL may learn of the pad a little
// later than the node appears: it is looked for at display rate this long.
constexpr std::chrono::milliseconds kHotplugLookFor{3000};
// The gap between the two levels stops a trigger hovering around one threshold from flickering:
// between 0.65 and 0.75 the last pressed state holds.
constexpr float kTriggerPress = 0.75f;
constexpr float kTriggerRelease = 0.65f;
// These match the places of left_trigger and right_trigger in the button name table, and are the
// two indices that button_index leaves out.
constexpr int kLeftTrigger = 6;
constexpr int kRightTrigger = 7;

// The results are positions in the service's button name table, so 0 is sent as "south" and 16 as
// "mode". The numbers and that table must change together.
int button_index(Uint8 b) {
    switch (b) {
        case SDL_CONTROLLER_BUTTON_A: return 0;
        case SDL_CONTROLLER_BUTTON_B: return 1;
        case SDL_CONTROLLER_BUTTON_X: return 2;
        case SDL_CONTROLLER_BUTTON_Y: return 3;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return 4;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return 5;
        case SDL_CONTROLLER_BUTTON_BACK: return 8;
        case SDL_CONTROLLER_BUTTON_START: return 9;
        case SDL_CONTROLLER_BUTTON_LEFTSTICK: return 10;
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return 11;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: return 12;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return 13;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return 14;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return 15;
        case SDL_CONTROLLER_BUTTON_GUIDE: return 16;
        default: return state::kNoControl;
    }
}

// The trigger axes are missing here because translate turns them into buttons before this lookup.
// The table's dpad axes are not produced either, as the dpad arrives as buttons 12 to 15.
int axis_index(Uint8 a) {
    switch (a) {
        case SDL_CONTROLLER_AXIS_LEFTX: return 0;
        case SDL_CONTROLLER_AXIS_LEFTY: return 1;
        case SDL_CONTROLLER_AXIS_RIGHTX: return 2;
        case SDL_CONTROLLER_AXIS_RIGHTY: return 3;
        default: return state::kNoControl;
    }
}

// Pads are identified by SDL's instance id, which stays with a device while it is connected;
// device indices shift as others come and go and are used just to open a pad. SDL events are
// translated into mPending, from which next_event hands them out one by one.
class SdlBackend final : public Backend {
public:
    explicit SdlBackend(std::unique_ptr<sdl::VirtualPads> test) : mTest(std::move(test)) {
        if (mTest) return;
        // Non-blocking, so that the loop in waitForNodes which reads until nothing is left can
        // end. If this fails, mNodes stays negative and the idle wait falls back to short sleeps.
        mNodes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (mNodes < 0) return;
        // A pad arrives as nodes under /dev/input (event, js) or as a
        // hidraw node in /dev; /dev also shows /dev/input being created.
        inotify_add_watch(mNodes, "/dev", kNodeEvents);
        inotify_add_watch(mNodes, "/dev/input", kNodeEvents);
    }
    ~SdlBackend() override {
        if (mNodes >= 0) close(mNodes);
        // Controllers are closed and the test pads destroyed before SDL_Quit, since both still
        // call into SDL while they are torn down.
        for (auto& [id, gc] : mOpen) SDL_GameControllerClose(gc);
        mOpen.clear();
        mTest.reset();
        SDL_Quit();
    }

    // Listing also opens: each mapped pad that can be opened is kept in mOpen, so the ids returned
    // can be passed to pad and create_effect at once.
    std::vector<uint32_t> pads() override {
        std::vector<uint32_t> ids;
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (const auto id = open(i)) ids.push_back(*id);
        return ids;
    }

    // An open pad that has been unplugged but whose removal event is not yet handled is still
    // found, and then reports connected as false.
    std::optional<PadInfo> pad(uint32_t id) override {
        SDL_GameController* gc = find(id);
        if (gc == nullptr) return std::nullopt;
        const char* name = SDL_GameControllerName(gc);
        return PadInfo{SDL_GameControllerGetAttached(gc) == SDL_TRUE, name ? name : "",
                       SDL_GameControllerHasRumble(gc) == SDL_TRUE};
    }

    std::optional<BackendEvent> next_event(std::chrono::milliseconds timeout) override {
        // The deadline is fixed once, because the loop can wake several times without a result,
        // for instance on SDL events that translate ignores.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (mTest) mTest->service();
            SDL_Event ev;
            while (mPending.empty() && SDL_PollEvent(&ev) == 1) translate(ev);
            // One SDL event can yield no backend event or several, so the results pass through a
            // queue. SDL is not polled again until the queue is empty, which preserves the order.
            if (!mPending.empty()) {
                const BackendEvent e = mPending.front();
                mPending.pop_front();
                return e;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Checked after SDL was polled, so a timeout of zero still collects events that are
            // ready. A remainder under one millisecond counts as zero.
            if (left.count() <= 0) return std::nullopt;
            // Test pads take their commands between waits.
            if (mTest) {
                // The wait is cut to 5 ms so that the loop soon returns to service, as SDL's wait
                // does not wake for the test socket.
                if (SDL_WaitEventTimeout(&ev, static_cast<int>(std::min<long long>(left.count(), 5))) == 1)
                    translate(ev);
                continue;
            }
            // With no pad open nothing but a hot-plug can arrive, and SDL's
            // timed wait polls a thousand times a second: sleep until a
            // device node changes (SDL is still asked at every return), then
            // look at display rate, about 80 times a second, for a while.
            if (mOpen.empty()) {
                waitForNodes(left);
                continue;
            }
            if (SDL_WaitEventTimeout(&ev, static_cast<int>(left.count())) == 1) translate(ev);
        }
    }

    // This just records the levels under a new handle; the motors do not run until play.
    std::optional<uint64_t> create_effect(uint32_t pad, uint16_t strong, uint16_t weak) override {
        SDL_GameController* gc = find(pad);
        if (gc == nullptr || SDL_GameControllerGetAttached(gc) != SDL_TRUE ||
            SDL_GameControllerHasRumble(gc) != SDL_TRUE)
            return std::nullopt;
        const uint64_t handle = mNextEffect++;
        mEffects[handle] = Effect{pad, strong, weak};
        return handle;
    }

    bool play(uint64_t effect) override {
        const auto it = mEffects.find(effect);
        if (it == mEffects.end()) return false;
        SDL_GameController* gc = find(it->second.pad);
        // Duration 0: SDL keeps it running until it is stopped.
        return gc != nullptr &&
               SDL_GameControllerRumble(gc, it->second.strong, it->second.weak, 0) == 0;
    }

    // SDL has one rumble state per pad, not one per effect, so this silences whatever the pad is
    // playing, even if another effect started it.
    void stop(uint64_t effect) override {
        const auto it = mEffects.find(effect);
        if (it == mEffects.end()) return;
        if (SDL_GameController* gc = find(it->second.pad)) SDL_GameControllerRumble(gc, 0, 0, 0);
    }

    // Stopping must come first because stop looks up the pad through the entry erased here. An
    // unknown handle changes nothing.
    void release(uint64_t effect) override {
        stop(effect);
        mEffects.erase(effect);
    }

private:
    // IN_ATTRIB also reports permission changes, which can follow a node's creation and be what
    // first makes it readable.
    static constexpr uint32_t kNodeEvents = IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE;

    // Used while no pad is open. Outside a look window it sleeps in poll until a node changes or
    // the time is up; inside one, or without inotify, it sleeps 12 ms at most. Either way
    // next_event then asks SDL again.
    void waitForNodes(std::chrono::milliseconds left) {
        const auto now = std::chrono::steady_clock::now();
        if (mNodes < 0 || now < mLookUntil) {
            std::this_thread::sleep_for(std::min(left, kIdleLook));
            return;
        }
        pollfd p{mNodes, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & POLLIN) == 0) return;
        // The alignment is needed because the bytes are read in place as inotify_event records.
        alignas(inotify_event) char buf[4096];
        bool inputCreated = false;
        // Reads until the queue is empty; records left behind would make the next poll return at
        // once.
        for (ssize_t n; (n = read(mNodes, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                // Records without a name have len 0 and no name bytes to look at, so the length is
                // tested first.
                if (e->len > 0 && (e->mask & IN_ISDIR) && std::string_view(e->name) == "input")
                    inputCreated = true;
                // Records vary in size: the fixed header is followed by len bytes of name and
                // padding, and the next record starts after those.
                at += ssize_t(sizeof(inotify_event)) + e->len;
            }
        }
        // A watch belongs to the directory that existed when it was added, so a newly created
        // /dev/input needs its own.
        if (inputCreated) inotify_add_watch(mNodes, "/dev/input", kNodeEvents);
        // Counted from the latest change, so further node events found after the window extend the
        // search anew. At 12 ms a look, 3 seconds allow about 250 looks.
        mLookUntil = std::chrono::steady_clock::now() + kHotplugLookFor;
    }

    struct Effect {
        uint32_t pad;
        uint16_t strong, weak;
    };

    SDL_GameController* find(uint32_t id) {
        const auto it = mOpen.find(static_cast<SDL_JoystickID>(id));
        return it == mOpen.end() ? nullptr : it->second;
    }

    // Takes a device index, valid just for the moment, and returns the lasting instance id.
    // Devices without a controller mapping are refused.
    std::optional<uint32_t> open(int deviceIndex) {
        if (SDL_IsGameController(deviceIndex) != SDL_TRUE) return std::nullopt;
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(deviceIndex);
        if (id < 0) return std::nullopt;
        // SDL counts opens of the same controller, while this class closes each one once. Opening
        // a second time would leave the count above zero after the close.
        if (mOpen.count(id) == 0) {
            SDL_GameController* gc = SDL_GameControllerOpen(deviceIndex);
            if (gc == nullptr) return std::nullopt;
            mOpen[id] = gc;
        }
        return static_cast<uint32_t>(id);
    }

    void push(SDL_JoystickID id, Kind kind, int control = state::kNoControl, float value = 0.0f) {
        mPending.push_back(BackendEvent{static_cast<uint32_t>(id), kind, control, value});
    }

    // The level is queued before the edge, so the stored level is up to date when the press or
    // release is handled. A pull through 0.80, 0.70 and 0.60 queues changed and pressed, then
    // changed alone, then changed and released.
    void trigger(SDL_JoystickID id, int index, float v) {
        push(id, Kind::ButtonChanged, index, v);
        // The first access creates the entry as false, so a trigger starts out released.
        bool& pressed = mTriggerDown[{id, index}];
        if (!pressed && v >= kTriggerPress) {
            pressed = true;
            push(id, Kind::ButtonPressed, index);
        } else if (pressed && v <= kTriggerRelease) {
            pressed = false;
            push(id, Kind::ButtonReleased, index);
        }
    }

    void translate(const SDL_Event& ev) {
        switch (ev.type) {
            case SDL_CONTROLLERDEVICEADDED:
                // For an added device SDL puts a device index in which; for a removed one, below,
                // the same field holds the instance id.
                if (const auto id = open(ev.cdevice.which))
                    push(static_cast<SDL_JoystickID>(*id), Kind::Connected);
                break;
            case SDL_CONTROLLERDEVICEREMOVED: {
                const SDL_JoystickID id = ev.cdevice.which;
                // Queued even if the pad was never opened here; GamepadIo ignores ids it does not
                // know.
                push(id, Kind::Disconnected);
                if (SDL_GameController* gc = find(static_cast<uint32_t>(id))) {
                    SDL_GameControllerClose(gc);
                    mOpen.erase(id);
                }
                mTriggerDown.erase({id, kLeftTrigger});
                mTriggerDown.erase({id, kRightTrigger});
                break;
            }
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP:
                push(ev.cbutton.which,
                     ev.type == SDL_CONTROLLERBUTTONDOWN ? Kind::ButtonPressed
                                                         : Kind::ButtonReleased,
                     button_index(ev.cbutton.button));
                break;
            case SDL_CONTROLLERAXISMOTION: {
                // The raw range is uneven: 32767 gives exactly 1, but -32768 would give slightly
                // less than -1 and is clamped.
                const float v = std::max(-1.0f, static_cast<float>(ev.caxis.value) / 32767.0f);
                if (ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT)
                    trigger(ev.caxis.which, kLeftTrigger, std::max(v, 0.0f));
                else if (ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT)
                    trigger(ev.caxis.which, kRightTrigger, std::max(v, 0.0f));
                else
                    push(ev.caxis.which, Kind::AxisChanged, axis_index(ev.caxis.axis), v);
                break;
            }
            default: break;
        }
    }

    struct PairHash {
        size_t operator()(const std::pair<SDL_JoystickID, int>& p) const {
            // The standard library has no hash for pairs. The id is shifted clear of the small
            // control index: id 1 with index 6 gives 262.
            return std::hash<int64_t>()((int64_t(p.first) << 8) ^ p.second);
        }
    };

    std::unique_ptr<sdl::VirtualPads> mTest;
    int mNodes = -1;  // inotify on the device-node folders; -1 without
    std::chrono::steady_clock::time_point mLookUntil{};
    // Holds the opened controllers by instance id. This class owns them and closes each on removal
    // or in the destructor.
    std::unordered_map<SDL_JoystickID, SDL_GameController*> mOpen;
    std::deque<BackendEvent> mPending;
    std::unordered_map<uint64_t, Effect> mEffects;
    // Handles count upward and are not reused, so a stale handle cannot reach a newer effect.
    uint64_t mNextEffect = 1;
    std::unordered_map<std::pair<SDL_JoystickID, int>, bool, PairHash> mTriggerDown;
};

}  // namespace

std::unique_ptr<Backend> open_sdl_backend() {
    // The engine owns the process's signals; SDL must not install its own.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // There is no window whose focus could gate controller events.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // The hints above are set before this call so that they are in force when SDL starts. The test
    // pads are created after it, because attaching them needs the joystick subsystem running.
    if (SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_HAPTIC | SDL_INIT_EVENTS) != 0) return nullptr;
    return std::make_unique<SdlBackend>(sdl::virtual_pads_from_environment());
}

}  // namespace corvantine_gamepad::io
