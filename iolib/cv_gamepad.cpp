// The gamepad service's flat interface: the process-wide state, its worker
// thread and the "/gamepad/" commands.
#include "cv_gamepad.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "cv_gamepad_internal.h"

using namespace corvantine_gamepad;

// The handle holds only its own callback and context; the registry, the queue and the worker are
// shared through Global. Several handles therefore see the same pads.
struct CvGamepad {
    void* ctx;
    cv_gamepad_emit_fn emit;

    void reply_devices();
    void push_devices();
};

namespace cv_gamepad_file {
namespace {

struct Host {
    cv_gamepad_emit_fn emit = nullptr;
    void* ctx = nullptr;
};

struct HostSlot {
    std::mutex mutex;
    std::optional<Host> host;
};

// Queued with strong and weak already clamped to 0..1 (or NaN) and the duration just as it was
// received.
struct RumbleCmd {
    std::string device;
    float strong, weak;
    int32_t duration_ms;
};
struct RumbleStopCmd {
    std::string device;
};
using OutCommand = std::variant<RumbleCmd, RumbleStopCmd>;

// Unbounded FIFO from the command side to the worker; sends fail once the
// worker is gone (or never came).
struct Channel {
    std::mutex mutex;
    std::deque<OutCommand> queue;
    // Once false it is never set back, so every later send returns false.
    bool open = true;

    bool send(OutCommand c) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) return false;
        queue.push_back(std::move(c));
        return true;
    }
    // Takes the whole queue under the lock and leaves it empty, so the worker drives the motors
    // without holding up a sender.
    std::deque<OutCommand> take_all() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(queue, {});
    }
    // Closing and clearing share one lock: a send running at the same time is either cleared here
    // or finds the channel closed, and no command stays behind unread.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
        queue.clear();
    }
};

struct Global {
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::shared_ptr<io::Registry> registry = std::make_shared<io::Registry>();
    std::shared_ptr<HostSlot> hosts = std::make_shared<HostSlot>();
};

// The caller must already hold hosts.mutex, which is not recursive and is not taken here. Sends as
// kind 0, a broadcast.
void deliver(HostSlot& hosts, const std::vector<uint8_t>& bytes) {
    // Held across the callback: destroy waits for a delivery in progress.
    if (!hosts.host) return;
    hosts.host->emit(hosts.host->ctx, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Each turn polls the pads, delivers their events, runs the queued commands and then ends expired
// rumbles. A send does not wake the poll, so a command can wait out the current timeout, about 4
// ms with a host and a pad.
void run_worker(std::shared_ptr<Channel> channel, std::shared_ptr<io::Registry> registry,
                std::shared_ptr<HostSlot> hosts) {
    pthread_setname_np(pthread_self(), "cv-gamepad");
    auto backend = io::open_sdl_backend();
    if (!backend) {
        // From here on rumble commands are refused instead of piling up; device lists are still
        // answered, from the registry.
        channel->close();
        return;
    }
    io::GamepadIo pads(std::move(backend), registry);
    pads.connect_present();
    for (;;) {
        bool hosted;
        {
            // Released before the poll, or creating and destroying handles would block for up to a
            // second.
            std::lock_guard<std::mutex> lock(hosts->mutex);
            hosted = hosts->host.has_value();
        }
        // A pad's input is looked at every 4 ms; with none attached only a
        // hot-plug can come, which the backend waits for itself (and there
        // is no pad for a rumble command to reach).
        const auto outs = pads.poll(std::chrono::milliseconds(!hosted ? 250 : pads.has_pads() ? 4 : 1000));
        for (const auto& o : outs) {
            // Locked anew for each event, so a host can be replaced or removed between two events
            // of one poll. Events that find no host are dropped, not kept for the next one.
            std::lock_guard<std::mutex> lock(hosts->mutex);
            if (!hosts->host) continue;
            if (const auto* b = std::get_if<io::Out::Button>(&o.value)) {
                deliver(*hosts, schema::encode_button(b->device, b->control, b->pressed, b->value));
            } else if (const auto* a = std::get_if<io::Out::Axis>(&o.value)) {
                deliver(*hosts, schema::encode_axis(a->device, a->control, a->value));
            } else {
                // The event carries no list; the registry is read at delivery, so two changes in
                // one poll send the list as it stands after both.
                std::vector<io::Registry::Entry> snap;
                {
                    // Taken inside the host lock, and released before delivery so that a callback
                    // asking for the device list can lock the registry itself.
                    std::lock_guard<std::mutex> rl(registry->mutex);
                    snap = registry->snapshot();
                }
                deliver(*hosts, schema::encode_devices("/gamepad/devices", snap));
            }
        }
        for (auto& c : channel->take_all()) {
            if (const auto* r = std::get_if<RumbleCmd>(&c))
                pads.rumble(r->device, r->strong, r->weak, r->duration_ms);
            else
                pads.rumble_stop(std::get<RumbleStopCmd>(c).device);
        }
        // Deadlines are looked at once per turn, so a rumble can outlast its duration by about one
        // poll wait.
        pads.expire_rumble();
    }
}

// The first call makes the state and starts the worker; the static's initialisation lets threads
// calling together share one instance.
Global& global() {
    static Global* g = [] {
        auto* made = new Global;  // lives as long as the process, like its worker
        try {
            std::thread worker(run_worker, made->channel, made->registry, made->hosts);
            worker.detach();
        } catch (const std::system_error&) {
            // With no worker to empty it, an open queue would only grow.
            made->channel->close();
        }
        return made;
    }();
    return *g;
}

// Copies the entries under the lock and encodes after releasing it, so callers emit without
// holding the registry.
std::vector<uint8_t> devices_message(std::string_view address) {
    auto& g = global();
    std::vector<io::Registry::Entry> snap;
    {
        std::lock_guard<std::mutex> lock(g.registry->mutex);
        snap = g.registry->snapshot();
    }
    return schema::encode_devices(address, snap);
}

}  // namespace
}  // namespace cv_gamepad_file

void CvGamepad::reply_devices() {
    const auto m = cv_gamepad_file::devices_message("/gamepad/devices.reply");
    emit(ctx, 1, m.data(), static_cast<uint32_t>(m.size()));
}

// Goes to this handle's callback without the host lock, so it can run while the worker is
// delivering to the same callback.
void CvGamepad::push_devices() {
    const auto m = cv_gamepad_file::devices_message("/gamepad/devices");
    emit(ctx, 0, m.data(), static_cast<uint32_t>(m.size()));
}

extern "C" {

CvGamepad* cv_gamepad_create(void* ctx, cv_gamepad_emit_fn emit) {
    auto& g = cv_gamepad_file::global();
    {
        // Waits for a delivery in progress; once the new host is set, the replaced one gets no
        // more pad events.
        std::lock_guard<std::mutex> lock(g.hosts->mutex);
        g.hosts->host = cv_gamepad_file::Host{emit, ctx};
    }
    return new CvGamepad{ctx, emit};
}

void cv_gamepad_destroy(CvGamepad* pad) {
    if (pad == nullptr) return;
    auto& g = cv_gamepad_file::global();
    {
        std::lock_guard<std::mutex> lock(g.hosts->mutex);
        // Matched by context, so destroying an older handle leaves a newer host with another
        // context registered.
        if (g.hosts->host && g.hosts->host->ctx == pad->ctx) g.hosts->host.reset();
    }
    (void)g.channel->send(cv_gamepad_file::RumbleStopCmd{"*"});
    // The worker uses the copied callback and context, and the queued stop holds only a name, so
    // neither refers to the handle.
    delete pad;
}

void cv_gamepad_emit_devices(CvGamepad* pad) {
    if (pad == nullptr) return;
    pad->reply_devices();
}

void cv_gamepad_handle_osc(CvGamepad* pad, const uint8_t* data, uint32_t len) {
    using namespace cv_gamepad_file;
    if (pad == nullptr || data == nullptr) return;
    {
        const auto msg = corvantine_osc::osc::decode(data, len);
        if (!msg) return;
        const auto& a = msg->args;
        const std::string& addr = msg->address;
        if (addr == "/gamepad/enable") {
            const auto device = schema::s_at(a, 0);
            const auto on = schema::i_at(a, 1);
            if (!device || !on) return;
            auto& g = global();
            bool changed;
            {
                std::lock_guard<std::mutex> lock(g.registry->mutex);
                // Any non-zero number enables. The lock ends before the push below, which takes it
                // again.
                changed = g.registry->set_enabled(*device, *on != 0);
            }
            // Setting a flag to the value it already has sends nothing, while a refresh pushes the
            // list regardless.
            if (changed) pad->push_devices();
        } else if (addr == "/gamepad/refresh") {
            pad->push_devices();
        } else if (addr == "/gamepad/out/rumble") {
            const auto device = schema::s_at(a, 0);
            const auto strong = schema::f_at(a, 1);
            const auto weak = schema::f_at(a, 2);
            const auto duration = schema::i_at(a, 3);
            // One missing or wrongly typed argument drops the whole command; there are no
            // defaults.
            if (!device || !strong || !weak || !duration) return;
            // NaN passes the clamp; it rumbles at zero further down.
            auto level = [](double v) {
                const auto f = static_cast<float>(v);
                // For example 1.7 becomes 1 and -0.2 becomes 0.
                return std::isnan(f) ? f : std::min(std::max(f, 0.0f), 1.0f);
            };
            (void)global().channel->send(
                RumbleCmd{*device, level(*strong), level(*weak), *duration});
        } else if (addr == "/gamepad/out/rumble_stop") {
            const auto device = schema::s_at(a, 0);
            if (device) (void)global().channel->send(RumbleStopCmd{*device});
        } else if (addr == "/gamepad/devices/list" || addr == "/gamepad/devices/get") {
            // Both addresses get the same answer, sent as kind 1 to the asker alone.
            pad->reply_devices();
        }
    }
}

}  // extern "C"
