/*
 * Provides SDL virtual game controllers for tests, driven by text commands arriving on a Unix
 * datagram socket. One environment variable switches this on; the factory then binds the socket
 * and attaches the first pads, and each service call runs the commands waiting there. Rumble flows
 * the other way: SDL calls back into the pad's record, and a line is appended to a log. SDL must
 * be initialised before the factory runs and stay so until the object is destroyed.
 */
#include "cv_gamepad_virtual.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace corvantine_gamepad::sdl {

namespace {

// One record per attached pad, allocated on its own because SDL keeps its address as userdata; the
// address must not move when the list grows.
struct Attached {
    class TestPads* owner = nullptr;
    int k = 0;
    SDL_JoystickID id = -1;
    SDL_Joystick* joystick = nullptr;
    std::string name;
};

class TestPads final : public VirtualPads {
public:
    TestPads(int fd, std::string log) : mFd(fd), mLog(std::move(log)) {}
    ~TestPads() override {
        // Records of detached pads have no joystick left to close but remain in the list and are
        // freed here too.
        for (auto* a : mPads) {
            if (a->joystick) SDL_JoystickClose(a->joystick);
            delete a;
        }
        ::close(mFd);
    }

    void attach(bool rumble, const std::string& name) {
        auto* a = new Attached{this, static_cast<int>(mPads.size()), -1, nullptr, name};
        mPads.push_back(a);
        SDL_VirtualJoystickDesc d;
        std::memset(&d, 0, sizeof d);
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = SDL_CONTROLLER_AXIS_MAX;
        d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        // Points into the record rather than the parameter, so the text lives as long as the pad's
        // record.
        d.name = a->name.c_str();
        d.userdata = a;
        // Without this callback SDL reports no rumble for the pad, and the backend then refuses to
        // create effects on it.
        if (rumble) d.Rumble = &TestPads::onRumble;
        const int index = SDL_JoystickAttachVirtualEx(&d);
        // The record stays in the list after a failure, so later pads keep their numbers; commands
        // for this one are ignored because it has no joystick.
        if (index < 0) return;
        a->joystick = SDL_JoystickOpen(index);
        if (a->joystick) a->id = SDL_JoystickInstanceID(a->joystick);
    }

    void service() override {
        char buf[512];
        for (;;) {
            // One byte is held back for the terminator, and a longer datagram is cut to 511 bytes.
            // With nothing waiting, the call returns at once and ends the loop.
            const ssize_t n = ::recv(mFd, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n <= 0) return;
            buf[n] = '\0';
            run(buf);
        }
    }

private:
    Attached* pad(int k) {
        return k >= 0 && k < static_cast<int>(mPads.size()) ? mPads[k] : nullptr;
    }

    void run(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "attach") {
            int rumble = 0;
            in >> rumble;
            std::string name;
            // The name is the rest of the line and may contain spaces: "attach 1 My Pad" adds "My
            // Pad" with rumble.
            std::getline(in >> std::ws, name);
            attach(rumble != 0, name);
            return;
        }
        // The other commands give a pad number, a control and a value: "button 0 3 1" presses SDL
        // button 3 on pad 0. For detach the pad number is enough.
        int k = -1, control = 0, value = 0;
        in >> k >> control >> value;
        Attached* a = pad(k);
        if (a == nullptr || a->joystick == nullptr) return;
        if (verb == "detach") {
            SDL_JoystickClose(a->joystick);
            // The empty pointer marks the pad as gone, and its number is not given out again. SDL
            // detaches by device index, which shifts, so the loop finds the current one by
            // instance id.
            a->joystick = nullptr;
            for (int i = 0; i < SDL_NumJoysticks(); ++i)
                if (SDL_JoystickGetDeviceInstanceID(i) == a->id) SDL_JoystickDetachVirtual(i);
        } else if (verb == "button") {
            SDL_JoystickSetVirtualButton(a->joystick, control, static_cast<Uint8>(value != 0));
        } else if (verb == "axis") {
            SDL_JoystickSetVirtualAxis(a->joystick, control, static_cast<Sint16>(value));
        }
    }

    // A stop appears as a line with both levels 0. The time is from the steady clock, so it suits
    // measuring intervals, not reading the time of day. Returning 0 tells SDL that the rumble
    // succeeded, even if the log could not be opened.
    static int onRumble(void* user, Uint16 low, Uint16 high) {
        auto* a = static_cast<Attached*>(user);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        char line[128];
        const int n = std::snprintf(line, sizeof line, "rumble %d %u %u %lld\n", a->k,
                                    unsigned(low), unsigned(high), static_cast<long long>(ms));
        const int fd = ::open(a->owner->mLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                              0600);
        if (fd >= 0) {
            (void)!::write(fd, line, static_cast<size_t>(n));
            ::close(fd);
        }
        return 0;
    }

    int mFd;
    std::string mLog;
    std::vector<Attached*> mPads;
};

}  // namespace

// The setting is a count, a colon and a directory. "2:run" attaches two pads, listens on
// run/pads.sock and logs to run/rumble.log. A null result makes the SDL backend watch the real
// device nodes instead.
std::unique_ptr<VirtualPads> virtual_pads_from_environment() {
    const char* setting = std::getenv("CORVANTINE_TEST_VIRTUAL_GAMEPADS");
    if (setting == nullptr) return nullptr;
    const char* colon = std::strchr(setting, ':');
    if (colon == nullptr) return nullptr;
    const int count = std::atoi(setting);
    const std::string dir(colon + 1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir + "/pads.sock";
    // Equal length is refused as well, because the terminator copied below needs a byte.
    if (path.size() >= sizeof addr.sun_path) return nullptr;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Binding fails if the path already exists, so a socket file left from an earlier run must be
    // removed first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto pads = std::make_unique<TestPads>(fd, dir + "/rumble.log");
    for (int i = 0; i < count; ++i) pads->attach(true, "Corvantine Test Pad");
    return pads;
}

}  // namespace corvantine_gamepad::sdl
