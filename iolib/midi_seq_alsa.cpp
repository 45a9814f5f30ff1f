// The sequencer seam over alsa-lib: a listing client, one shared input
// client with its own thread, one shared output client and the announce
// client of the hot-plug watcher.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "midi_seq.h"

namespace corvantine_midi::seq {

namespace {

constexpr unsigned kListTypes = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH |
                                SND_SEQ_PORT_TYPE_APPLICATION;
// The service's own ports carry types that kListTypes matches too, so list() does not tell them
// apart from foreign ports by type.
constexpr unsigned kOwnPortType = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;

// The service's own clients, so that their announcements start no rescan.
class OwnClients {
public:
    // Claims the first slot that holds -1 by compare-and-swap, so threads opening clients at the
    // same time cannot take the same slot and no lock is needed. With all 32 slots taken the id is
    // not recorded.
    void add(int id) {
        for (auto& s : mSlots) {
            // Reset for each slot, because a failed exchange overwrites it with the slot's current
            // value, and the next comparison would then look for that id instead of -1.
            int free = -1;
            if (s.compare_exchange_strong(free, id)) return;
        }
    }
    void remove(int id) {
        for (auto& s : mSlots) {
            int mine = id;
            if (s.compare_exchange_strong(mine, -1)) return;
        }
    }
    bool has(int id) const {
        for (const auto& s : mSlots)
            if (s.load() == id) return true;
        return false;
    }

private:
public:
    OwnClients() {
        for (auto& s : mSlots) s.store(-1);
    }

private:
    std::array<std::atomic<int>, 32> mSlots;
};

OwnClients& ownClients() {
    static OwnClients own;
    return own;
}

// alsa-lib prints a line of its own for every failed sequencer open, and
// the MIDI service opens several clients: on a machine without a sequencer
// a start would print the same raw line again and again. The opens' own
// lines are held back; the first failure is told once, in the server's
// words. Every other alsa-lib line is printed as alsa-lib would.
std::atomic<int> gSeqOpenError{0};

// Installed for the whole process by openSequencer(). It must keep the printf-like signature
// alsa-lib expects. A line from snd_seq_hw_open is swallowed and its error number kept for
// openSequencer() to report; a zero error is stored as -1, so that the reader falls back to the
// return code.
void alsaErrorFilter(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    if (function && std::strcmp(function, "snd_seq_hw_open") == 0) {
        gSeqOpenError.store(err != 0 ? err : -1);
        return;
    }
    std::fprintf(stderr, "ALSA lib %s:%i:(%s) ", file ? file : "?", line, function ? function : "?");
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    if (err != 0) std::fprintf(stderr, ": %s", snd_strerror(err));
    std::fputc('\n', stderr);
}

// Opens the default sequencer without blocking, so that reads return at once when no event waits.
// The filter has to be in place before the first open, or that open's raw line would reach stderr;
// call_once settles this between threads.
int openSequencer(snd_seq_t** h, int mode) {
    static std::once_flag installed;
    std::call_once(installed, [] { snd_lib_error_set_handler(alsaErrorFilter); });
    const int rc = snd_seq_open(h, "default", mode, SND_SEQ_NONBLOCK);
    if (rc < 0) {
        static std::atomic<bool> told{false};
        // The exchange lets one caller through for the life of the process, even if several opens
        // fail together.
        if (!told.exchange(true)) {
            const int err = gSeqOpenError.load();
            // The filter holds a positive errno while rc is negative. With 2 (ENOENT) stored, the
            // code is 2 and the missing-sequencer text is chosen; with 0 or -1 stored, the code
            // comes from -rc.
            const int code = err > 0 ? err : -rc;
            if (code == ENOENT)
                std::fprintf(stderr, "[midi] MIDI is off: this machine has no ALSA sequencer (/dev/snd/seq: %s)\n",
                             std::strerror(code));
            else
                std::fprintf(stderr, "[midi] MIDI is off: the ALSA sequencer cannot be opened (%s)\n",
                             std::strerror(code));
        }
    }
    return rc;
}

// An open client handle that forgets its id on close.
struct Client {
    snd_seq_t* h = nullptr;
    int id = -1;
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }
    bool open(int mode, const std::string& name) {
        // The name goes to alsa-lib as a C string, which would end silently at an embedded NUL, so
        // such a name is refused before anything is opened.
        if (name.find('\0') != std::string::npos) return false;
        if (openSequencer(&h, mode) < 0) {
            h = nullptr;
            return false;
        }
        // A client that cannot be named counts as not opened. The id has not been read yet, so
        // close() finds -1 and leaves the own-client table alone.
        if (snd_seq_set_client_name(h, name.c_str()) < 0) {
            close();
            return false;
        }
        id = snd_seq_client_id(h);
        if (id >= 0) ownClients().add(id);
        return true;
    }
    void close() {
        if (!h) return;
        if (id >= 0) ownClients().remove(id);
        snd_seq_close(h);
        h = nullptr;
        id = -1;
    }
};

// Checks lead bytes and their continuation bytes. For E2 82 AC, E2 >> 4 is 14, so n is 2, both
// followers must look like 10xxxxxx, and p moves on by 3. A string cut short fails at its
// terminator, since 0 is no continuation byte, so the scan does not run past the end.
bool validUtf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        const unsigned c = *p;
        const int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // C0 and C1 could only start overlong two-byte forms, and lead bytes above F4 lie beyond
        // the Unicode range.
        if (n < 0 || (n == 1 && c < 0xC2) || c > 0xF4) return false;
        for (int i = 1; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// "client:port client#:port#", or empty when it cannot be read.
std::string portName(snd_seq_t* h, Addr a) {
    snd_seq_port_info_t* pi;
    snd_seq_client_info_t* ci;
    snd_seq_port_info_alloca(&pi);
    snd_seq_client_info_alloca(&ci);
    if (snd_seq_get_any_port_info(h, a.client, a.port, pi) < 0) return {};
    if (snd_seq_get_any_client_info(h, a.client, ci) < 0) return {};
    const char* cn = snd_seq_client_info_get_name(ci);
    const char* pn = snd_seq_port_info_get_name(pi);
    if (!cn || !pn || !validUtf8(cn) || !validUtf8(pn)) return {};
    return std::string(cn) + ":" + pn + " " + std::to_string(a.client) + ":" + std::to_string(a.port);
}

class AlsaLister final : public Lister {
public:
    Client client;
    std::vector<ListedPort> inputs() override { return list(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ); }
    std::vector<ListedPort> outputs() override {
        return list(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    }

private:
    // Walks the clients and, within each, the ports. Both queries return the next number above the
    // one stored in the record, so a start at -1 includes number 0, and a negative result ends the
    // walk.
    std::vector<ListedPort> list(unsigned caps) {
        std::vector<ListedPort> out;
        snd_seq_client_info_t* ci;
        snd_seq_port_info_t* pi;
        snd_seq_client_info_alloca(&ci);
        snd_seq_port_info_alloca(&pi);
        snd_seq_client_info_set_client(ci, -1);
        while (snd_seq_query_next_client(client.h, ci) >= 0) {
            const int c = snd_seq_client_info_get_client(ci);
            snd_seq_port_info_set_client(pi, c);
            // Has to be set back for each client, or the walk would start after the last port
            // number of the client before.
            snd_seq_port_info_set_port(pi, -1);
            while (snd_seq_query_next_port(client.h, pi) >= 0) {
                const unsigned type = snd_seq_port_info_get_type(pi);
                const unsigned cap = snd_seq_port_info_get_capability(pi);
                // One matching type bit is enough, but both capability bits are required: a port
                // that can be read but not subscribed to is left out, because add_port() connects
                // by subscription.
                if ((type & kListTypes) == 0 || (cap & caps) != caps) continue;
                const Addr a{c, snd_seq_port_info_get_port(pi)};
                // A port whose name cannot be read is still listed, with an empty name and a
                // usable address.
                out.push_back({a, portName(client.h, a)});
            }
        }
        return out;
    }
};

// Owns the subscription record, not the connection: destroying it frees memory but leaves the
// kernel's subscription standing until unsubscribe(), the deletion of the port or the closing of
// the client ends it.
struct Subscription {
    snd_seq_port_subscribe_t* rec = nullptr;
    Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& o) noexcept : rec(o.rec) { o.rec = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept {
        // Swapping hands the old record to the source object, whose destructor frees it, so
        // nothing leaks and nothing is freed twice.
        std::swap(rec, o.rec);
        return *this;
    }
    ~Subscription() {
        if (rec) snd_seq_port_subscribe_free(rec);
    }
    // Unsubscribes through a fresh record with the stored ends.
    void unsubscribe(snd_seq_t* h) const {
        snd_seq_port_subscribe_t* u = nullptr;
        // With no record or no memory no request is sent. Both callers delete the local port right
        // afterwards, which ends the subscription in the kernel as well.
        if (!rec || snd_seq_port_subscribe_malloc(&u) < 0) return;
        snd_seq_port_subscribe_set_sender(u, snd_seq_port_subscribe_get_sender(rec));
        snd_seq_port_subscribe_set_dest(u, snd_seq_port_subscribe_get_dest(rec));
        snd_seq_unsubscribe_port(h, u);
        snd_seq_port_subscribe_free(u);
    }
};

struct PortEntry {
    int port = -1;
    Subscription sub;
};

// ---- shared input -------------------------------------------------------

struct ConnectCmd {
    std::promise<bool> reply;
    std::string key, label, portName;
    Addr source;
};
struct DisconnectCmd {
    std::promise<bool> reply;
    std::string key;
};
struct StopCmd {};
using InCmd = std::variant<ConnectCmd, DisconnectCmd, StopCmd>;

// Hands commands from the callers' threads to the input thread. Once closed it accepts nothing
// more, so no caller can wait for an answer from a thread that has ended.
struct CommandQueue {
    std::mutex mutex;
    std::deque<InCmd> items;
    bool closed = false;
    bool push(InCmd c) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return false;
        items.push_back(std::move(c));
        return true;
    }
    // Takes the whole batch out under the lock, so the commands run without it and a caller's
    // push() need not wait for sequencer calls.
    std::deque<InCmd> takeAll() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(items, {});
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        items.clear();
    }
};

struct Route {
    std::string key, label;
    Addr sender;
    SysexAssembler sysex;
};

// Body of the input thread. Once started, its client, maps and decoder are used on this thread
// alone and need no lock; other threads reach it through the command queue and the wake socket.
// ports finds a connection by key, routes finds the same connection by local port number, and the
// two must change together.
class InputThread {
public:
    std::unique_ptr<Client> client;
    int queue = -1;
    int wakeRead = -1;
    std::shared_ptr<CommandQueue> commands;
    InputHandler handler;

    void run() {
        pthread_setname_np(pthread_self(), "cv-midi-input");
        loop();
        // Destroying the leftover commands breaks their promises and releases their callers. A
        // command pushed between this and close() is cleared there to the same effect, and later
        // pushes are refused. This also covers a loop() that gave up during setup: add_port() then
        // returns false.
        for (auto& c : commands->takeAll()) (void)c;
        commands->close();
        if (decoder) snd_midi_event_free(decoder);
        // Frees the subscription records without unsubscribing; client.reset() below ends the
        // connections.
        ports.clear();
        routes.clear();
        ::close(wakeRead);
        // Whatever the handler captured is released on this thread, before the join in
        // ~AlsaInput() returns.
        handler = nullptr;
        client.reset();
    }

private:
    snd_midi_event_t* decoder = nullptr;
    std::map<std::string, PortEntry> ports;
    std::map<int, Route> routes;

    void loop() {
        snd_seq_t* h = client->h;
        // The ports stamp their events from this queue, and its clock stands still until it is
        // started. The start request is only buffered, so the drain is what sends it.
        snd_seq_control_queue(h, queue, SND_SEQ_EVENT_START, 0, nullptr);
        snd_seq_drain_output(h);
        const int n = snd_seq_poll_descriptors_count(h, POLLIN);
        if (n <= 0) return;
        std::vector<pollfd> fds(size_t(n) + 1);
        fds[0] = {wakeRead, POLLIN, 0};
        if (snd_seq_poll_descriptors(h, fds.data() + 1, unsigned(n), POLLIN) < 0) return;
        // Decoding writes into the caller's buffer, so the decoder gets none of its own.
        if (snd_midi_event_new(0, &decoder) < 0) {
            decoder = nullptr;
            return;
        }
        // Turns running status off, so that each decoded message carries its status byte and can
        // be read without the one before it.
        snd_midi_event_no_status(decoder, 1);
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                uint8_t junk[64];
                (void)!read(wakeRead, junk, sizeof junk);
                // Taken after the wake bytes are read: a command pushed later brings its own byte
                // and wakes the next poll, so none is left lying. On a StopCmd the rest of the
                // batch is destroyed unanswered, which releases its callers.
                for (auto& cmd : commands->takeAll()) {
                    if (std::holds_alternative<StopCmd>(cmd)) return;
                    if (auto* c = std::get_if<ConnectCmd>(&cmd)) c->reply.set_value(connect(*c));
                    if (auto* d = std::get_if<DisconnectCmd>(&cmd)) {
                        disconnect(d->key);
                        d->reply.set_value(true);
                    }
                }
            }
            // Emptied completely before the next poll. alsa-lib reads events in blocks into its
            // own buffer, and poll sees only what is still in the kernel, so an event left in that
            // buffer would wait until another one arrives.
            while (snd_seq_event_input_pending(h, 1) > 0) {
                snd_seq_event_t* ev = nullptr;
                if (snd_seq_event_input(h, &ev) < 0 || !ev) break;
                deliver(ev);
            }
        }
    }

    bool connect(const ConnectCmd& c) {
        // A key that is already connected counts as success and keeps its first source, even if
        // this command names another.
        if (ports.count(c.key)) return true;
        snd_seq_t* h = client->h;
        snd_seq_port_info_t* src;
        snd_seq_port_info_alloca(&src);
        // The record is not used further; the query just makes a vanished source fail before a
        // local port is created.
        if (snd_seq_get_any_port_info(h, c.source.client, c.source.port, src) < 0) return false;
        snd_seq_port_info_t* pi;
        snd_seq_port_info_alloca(&pi);
        snd_seq_port_info_set_capability(pi, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        snd_seq_port_info_set_type(pi, kOwnPortType);
        snd_seq_port_info_set_midi_channels(pi, 16);
        // Has the sequencer stamp events arriving at this port with the queue's real time, which
        // deliver() turns into microseconds.
        snd_seq_port_info_set_timestamping(pi, 1);
        snd_seq_port_info_set_timestamp_real(pi, 1);
        snd_seq_port_info_set_timestamp_queue(pi, queue);
        snd_seq_port_info_set_name(pi, c.portName.c_str());
        if (snd_seq_create_port(h, pi) < 0) return false;
        // The port number is chosen during creation and written back into the record, so it cannot
        // be read earlier.
        const int port = snd_seq_port_info_get_port(pi);
        const int me = snd_seq_client_id(h);
        Subscription sub;
        bool ok = me >= 0 && snd_seq_port_subscribe_malloc(&sub.rec) >= 0;
        if (ok) {
            const snd_seq_addr_t from{uint8_t(c.source.client), uint8_t(c.source.port)};
            const snd_seq_addr_t to{uint8_t(me), uint8_t(port)};
            snd_seq_port_subscribe_set_sender(sub.rec, &from);
            snd_seq_port_subscribe_set_dest(sub.rec, &to);
            ok = snd_seq_subscribe_port(h, sub.rec) >= 0;
        }
        // Removes the new port again, so a failed connect leaves neither a port nor a map entry
        // behind; sub frees its own record.
        if (!ok) {
            snd_seq_delete_port(h, port);
            return false;
        }
        ports[c.key] = PortEntry{port, std::move(sub)};
        routes[port] = Route{c.key, c.label, c.source, {}};
        return true;
    }

    // An unknown key is ignored, and the caller still gets its answer. The map entry goes last
    // because the steps before it read its port number and record. Events of this port that are
    // already buffered find no route in deliver() and are dropped.
    void disconnect(const std::string& key) {
        const auto it = ports.find(key);
        if (it == ports.end()) return;
        routes.erase(it->second.port);
        it->second.sub.unsubscribe(client->h);
        snd_seq_delete_port(client->h, it->second.port);
        ports.erase(it);
    }

    // Runs for each event on the input thread: finds the route by destination port, rebuilds the
    // MIDI bytes and passes them to the handler.
    void deliver(const snd_seq_event_t* ev) {
        if (ev->type == SND_SEQ_EVENT_PORT_SUBSCRIBED || ev->type == SND_SEQ_EVENT_PORT_UNSUBSCRIBED) return;
        const auto r = routes.find(ev->dest.port);
        if (r == routes.end()) return;
        Route& route = r->second;
        // Only the source this port was subscribed to speaks through it.
        if (ev->source.client != route.sender.client || ev->source.port != route.sender.port) return;
        const uint8_t* bytes = nullptr;
        size_t len = 0;
        uint8_t scratch[12];
        if (ev->type == SND_SEQ_EVENT_SYSEX) {
            // SysEx bypasses the decoder because it can arrive split over several events. The
            // pieces gather in the route's own assembler, so two devices sending at once do not
            // mix, and nothing is handed on before the message is complete.
            const size_t cap = sysex_cap_for(route.key);
            const auto res = route.sysex.add(static_cast<const uint8_t*>(ev->data.ext.ptr), ev->data.ext.len, cap);
            if (res == SysexAssembler::Dropped) {
                std::string shown;
                // Control characters in the key are shown as "?", so a key with a line break still
                // prints as one log line.
                for (const char ch : route.key) shown.push_back(uint8_t(ch) < 0x20 || ch == 0x7f ? '?' : ch);
                std::fprintf(stderr, "[midi] SysEx from %s longer than %zu bytes — dropped\n", shown.c_str(), cap);
                std::fflush(stderr);
            }
            if (res != SysexAssembler::Complete) return;
            bytes = route.sysex.bytes().data();
            len = route.sysex.bytes().size();
        } else {
            const long n = snd_midi_event_decode(decoder, scratch, sizeof scratch, ev);
            // Zero or less means the event has no MIDI byte form, as with sequencer-internal
            // events, or could not be decoded; nothing is passed on.
            if (n <= 0) return;
            bytes = scratch;
            len = size_t(n);
        }
        // Stays 0 for an event without a real-time stamp. A stamp of 2 s and 345678901 ns gives
        // 2000000 + 345678 = 2345678.
        uint64_t micros = 0;
        if ((ev->flags & SND_SEQ_TIME_STAMP_MASK) == SND_SEQ_TIME_STAMP_REAL)
            micros = uint64_t(ev->time.time.tv_sec) * 1000000u + ev->time.time.tv_nsec / 1000u;
        // Called on the input thread, with bytes that may lie in the scratch buffer, so the
        // handler must copy what it keeps. It must not call add_port() or remove_port() on this
        // input: they wait for an answer this same thread would have to give.
        handler(route.key, route.label, micros, bytes, len);
    }
};

class AlsaInput final : public Input {
public:
    std::shared_ptr<CommandQueue> commands;
    int wakeWrite = -1;
    std::thread thread;

    // Pushes the stop before waking, so the thread finds it when it reads the byte. The write end
    // stays open until the join is over. If the thread never started, the push is refused and the
    // join skipped.
    ~AlsaInput() override {
        commands->push(StopCmd{});
        wake();
        if (thread.joinable()) thread.join();
        ::close(wakeWrite);
    }
    bool add_port(const std::string& key, const std::string& label, const char* name, Addr source) override {
        ConnectCmd c{{}, key, label, name ? name : "", source};
        // The future has to be taken before the command is moved into the queue.
        auto answer = c.reply.get_future();
        if (!commands->push(std::move(c))) return false;
        wake();
        try {
            // Blocks until the input thread has connected the port or dropped the command; a
            // dropped one arrives as a broken promise and means false.
            return answer.get();
        } catch (const std::future_error&) {
            return false;
        }
    }
    void remove_port(const std::string& key) override {
        DisconnectCmd d{{}, key};
        auto answer = d.reply.get_future();
        if (!commands->push(std::move(d))) return;
        wake();
        try {
            answer.get();
        } catch (const std::future_error&) {
        }
    }

private:
    void wake() {
        const uint8_t one = 1;
        (void)!send(wakeWrite, &one, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
};

// ---- shared output ------------------------------------------------------

class AlsaOutput final : public Output {
public:
    Client client;
    snd_midi_event_t* encoder = nullptr;
    size_t encoderSize = 32;
    std::map<std::string, PortEntry> ports;

    ~AlsaOutput() override {
        ports.clear();
        client.close();
        if (encoder) snd_midi_event_free(encoder);
    }
    bool add_port(const std::string& key, Addr dest) override {
        snd_seq_t* h = client.h;
        snd_seq_port_info_t* pi;
        snd_seq_port_info_alloca(&pi);
        if (snd_seq_get_any_port_info(h, dest.client, dest.port, pi) < 0) return false;
        // Copied out as a plain value, to serve as the far end of the subscription below.
        const snd_seq_addr_t to = *snd_seq_port_info_get_addr(pi);
        const int port = snd_seq_create_simple_port(h, "corvantine-midi-out",
                                                    SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, kOwnPortType);
        if (port < 0) return false;
        const int me = snd_seq_client_id(h);
        Subscription sub;
        bool ok = me >= 0 && snd_seq_port_subscribe_malloc(&sub.rec) >= 0;
        if (ok) {
            const snd_seq_addr_t from{uint8_t(me), uint8_t(port)};
            snd_seq_port_subscribe_set_sender(sub.rec, &from);
            snd_seq_port_subscribe_set_dest(sub.rec, &to);
            snd_seq_port_subscribe_set_time_update(sub.rec, 1);
            snd_seq_port_subscribe_set_time_real(sub.rec, 1);
            ok = snd_seq_subscribe_port(h, sub.rec) >= 0;
        }
        if (!ok) {
            snd_seq_delete_port(h, port);
            return false;
        }
        ports[key] = PortEntry{port, std::move(sub)};
        return true;
    }
    void remove_port(const std::string& key) override {
        const auto it = ports.find(key);
        if (it == ports.end()) return;
        it->second.sub.unsubscribe(client.h);
        snd_seq_delete_port(client.h, it->second.port);
        ports.erase(it);
    }
    void send(const std::string& key, const uint8_t* bytes, size_t len) override {
        const auto it = ports.find(key);
        if (it == ports.end() || len == 0) return;
        // The encoder needs room for the whole message. The buffer grows but does not shrink: 3
        // bytes fit the initial 32, a 100-byte SysEx raises it to 100, and later messages up to
        // that size need no resize.
        if (len > encoderSize) {
            if (snd_midi_event_resize_buffer(encoder, len) < 0) return;
            encoderSize = len;
        }
        // A fragment left by an earlier send must not complete this one.
        snd_midi_event_reset_encode(encoder);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        // Encoding stops at the first complete event, so one call carries one message. 90 3C 40
        // becomes a note-on; 90 3C alone leaves the type at NONE and nothing is sent.
        if (snd_midi_event_encode(encoder, bytes, long(len), &ev) < 0) return;
        if (ev.type == SND_SEQ_EVENT_NONE) return;
        // Each key has its own local port with one subscription, so sending from that port to its
        // subscribers reaches that key's destination. Direct means delivery at once, without a
        // queue.
        snd_seq_ev_set_source(&ev, uint8_t(it->second.port));
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        // A SysEx event points into the encoder's buffer, so it has to go out before the next send
        // resets or resizes it.
        if (snd_seq_event_output_direct(client.h, &ev) >= 0) snd_seq_drain_output(client.h);
    }
    bool has(const std::string& key) const override { return ports.count(key) != 0; }
    std::vector<std::string> labels() const override {
        std::vector<std::string> k;
        for (const auto& [name, entry] : ports) k.push_back(name);
        return k;
    }
};

// ---- announce -----------------------------------------------------------

class AlsaAnnounce final : public Announce {
public:
    Client client;
    Subscription sub;
    // Reads at most one announcement and does not block. Idle tells the caller to sleep before
    // asking again, while Other and Plugged mean more may be waiting.
    Next next() override {
        const int pending = snd_seq_event_input_pending(client.h, 1);
        if (pending < 0) return Failed;
        if (pending == 0) return Idle;
        snd_seq_event_t* ev = nullptr;
        if (snd_seq_event_input(client.h, &ev) < 0 || !ev) return Failed;
        switch (ev->type) {
            case SND_SEQ_EVENT_CLIENT_START:
            case SND_SEQ_EVENT_CLIENT_EXIT:
            case SND_SEQ_EVENT_PORT_START:
            case SND_SEQ_EVENT_PORT_EXIT:
                // An announcement about a client listed in ownClients() is reported as Other, so
                // the watcher sends no signal for it.
                return ownClients().has(ev->data.addr.client) ? Other : Plugged;
            default: return Other;
        }
    }
};

class AlsaSequencer final : public Sequencer {
public:
    std::unique_ptr<Lister> open_lister(const std::string& name) override {
        auto l = std::make_unique<AlsaLister>();
        if (!l->client.open(SND_SEQ_OPEN_DUPLEX, name)) return nullptr;
        return l;
    }

    std::unique_ptr<Input> open_input(const std::string& name, InputHandler handler) override {
        auto client = std::make_unique<Client>();
        if (!client->open(SND_SEQ_OPEN_DUPLEX, name)) return nullptr;
        const int q = snd_seq_alloc_named_queue(client->h, "draviq queue");
        if (q < 0) return nullptr;
        snd_seq_queue_tempo_t* tempo;
        snd_seq_queue_tempo_alloca(&tempo);
        // 600000 microseconds per quarter note is 100 beats a minute, and with 240 ticks a quarter
        // one tick lasts 2500 microseconds. The input ports stamp in real time, so these values do
        // not scale their timestamps.
        snd_seq_queue_tempo_set_tempo(tempo, 600000);
        snd_seq_queue_tempo_set_ppq(tempo, 240);
        if (snd_seq_set_queue_tempo(client->h, q, tempo) < 0) return nullptr;
        snd_seq_drain_output(client->h);
        // The wake channel is a socket pair: a wake-up after the thread has
        // gone must fail quietly, not raise SIGPIPE as a pipe would.
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return nullptr;
        auto in = std::make_unique<AlsaInput>();
        in->commands = std::make_shared<CommandQueue>();
        in->wakeWrite = fds[1];
        auto body = std::make_shared<InputThread>();
        body->client = std::move(client);
        body->queue = q;
        body->wakeRead = fds[0];
        body->commands = in->commands;
        body->handler = std::move(handler);
        try {
            // The lambda's shared pointer keeps the body alive on the thread after this function
            // has returned.
            in->thread = std::thread([body] { body->run(); });
        } catch (const std::system_error&) {
            ::close(fds[0]);
            // run() never started and cannot clean up, so the read end is closed here and the
            // queue refuses the stop command that ~AlsaInput() pushes.
            in->commands->close();
            return nullptr;
        }
        return in;
    }

    std::unique_ptr<Output> open_output(const std::string& name, bool* fatal) override {
        *fatal = false;
        auto out = std::make_unique<AlsaOutput>();
        if (!out->client.open(SND_SEQ_OPEN_OUTPUT, name)) return nullptr;
        // Tells two failures apart: without a sequencer the result is null and fatal stays false,
        // while an encoder that cannot be created sets fatal.
        if (snd_midi_event_new(out->encoderSize, &out->encoder) < 0) {
            out->encoder = nullptr;
            *fatal = true;
            return nullptr;
        }
        return out;
    }

    std::unique_ptr<Announce> open_announce() override {
        auto a = std::make_unique<AlsaAnnounce>();
        if (openSequencer(&a->client.h, SND_SEQ_OPEN_INPUT) < 0) {
            a->client.h = nullptr;
            return nullptr;
        }
        // Opened by hand instead of through Client::open(), so a failed rename does not stop
        // hot-plug. The id is therefore entered in ownClients() here, to match the removal in
        // close().
        snd_seq_set_client_name(a->client.h, "corvantine-midi-hotswap");
        a->client.id = snd_seq_client_id(a->client.h);
        if (a->client.id >= 0) ownClients().add(a->client.id);
        snd_seq_port_info_t* pi;
        snd_seq_port_info_alloca(&pi);
        snd_seq_port_info_set_capability(
            pi, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
        snd_seq_port_info_set_type(pi, kOwnPortType);
        snd_seq_port_info_set_name(pi, "hotswap");
        // From here on a failure just returns: destroying the object closes the client and frees
        // the subscription record.
        if (snd_seq_create_port(a->client.h, pi) < 0) return nullptr;
        if (snd_seq_port_subscribe_malloc(&a->sub.rec) < 0) return nullptr;
        // The system client's announce port reports clients and ports that come and go;
        // subscribing to it feeds next().
        const snd_seq_addr_t from{SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
        const snd_seq_addr_t to{uint8_t(a->client.id < 0 ? 0 : a->client.id), uint8_t(snd_seq_port_info_get_port(pi))};
        snd_seq_port_subscribe_set_sender(a->sub.rec, &from);
        snd_seq_port_subscribe_set_dest(a->sub.rec, &to);
        if (snd_seq_subscribe_port(a->client.h, a->sub.rec) < 0) return nullptr;
        return a;
    }
};

}  // namespace

Sequencer& alsa_sequencer() {
    static AlsaSequencer s;
    return s;
}

}  // namespace corvantine_midi::seq
