#include "devices/JackServerProbe.h"

#include "devices/DeviceTasks.h"
#include "devices/JackServerSocket.h"
#include "audio/LibraryThreadName.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace tavomir::device {

namespace {

// The library's values, so that no JACK header is needed to build.
constexpr unsigned kNoStartServer = 0x01;
constexpr unsigned kServerFailed = 0x10;

struct StatusWord {
    unsigned bit;
    const char* text;
};
constexpr StatusWord kStatusWords[] = {
    {0x01, "failure"},        {0x02, "invalid option"}, {0x04, "name not unique"}, {0x08, "server started"},
    {0x10, "server failed"},  {0x20, "server error"},   {0x40, "no such client"},  {0x80, "load failure"},
    {0x100, "init failure"},  {0x200, "shm failure"},   {0x400, "version error"},  {0x800, "backend error"},
    {0x1000, "client zombie"},
};

// The library's error and info texts are dropped, except while a probe
// keeps them for the log line of a retry.
std::mutex gTextMutex;
std::string gText;
std::atomic<bool> gKeeping{false};
std::atomic<uint64_t> gCleanups{0};

// What the library writes, and only then, when a client open finds clients
// of a server that has gone and frees them.
constexpr const char* kCleanupText = "clients are still allocated, cleanup";

__attribute__((noinline)) void keepJackTextUncancelled(const char* text) {
    if (std::strstr(text, kCleanupText) != nullptr) gCleanups.fetch_add(1);
    if (gKeeping.load()) {
        std::lock_guard<std::mutex> lock(gTextMutex);
        if (gText.size() <= 512) {
            if (!gText.empty()) gText.append("; ");
            gText.append(text);
        }
    }
}

// Also called on the library's own threads, which it cancels at any
// instruction (a client's close cancels its notification thread as that
// thread reports its server's end): a cancel waits until the text is kept
// and the lock let go. Until the cancel is off, this frame holds nothing to
// undo, so that a cancel landing there finds no frame of ours whose
// clean-up table lacks the point it landed on (which ends the process).
void keepJackText(const char* text) {
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    if (text != nullptr) keepJackTextUncancelled(text);
    pthread_setcancelstate(cancelState, nullptr);
}

struct JackApi {
    using OpenFn = void* (*)(const char*, unsigned, unsigned*, ...);
    using CloseFn = int (*)(void*);
    using SetLogFn = void (*)(void (*)(const char*));
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    SetLogFn setError = nullptr;
    SetLogFn setInfo = nullptr;
};

const JackApi& jackApi() {
    static const JackApi api = [] {
        JackApi a;
        // The handle stays open: the library must outlive every JACK client.
        void* handle = dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) handle = dlopen("libjack.so.0", RTLD_LAZY);
        if (handle == nullptr) return a;
        a.open = reinterpret_cast<JackApi::OpenFn>(dlsym(handle, "jack_client_open"));
        a.close = reinterpret_cast<JackApi::CloseFn>(dlsym(handle, "jack_client_close"));
        a.setError = reinterpret_cast<JackApi::SetLogFn>(dlsym(handle, "jack_set_error_function"));
        a.setInfo = reinterpret_cast<JackApi::SetLogFn>(dlsym(handle, "jack_set_info_function"));
        return a;
    }();
    return api;
}

void installJackText(const JackApi& api) {
    if (api.setError) api.setError(keepJackText);
    if (api.setInfo) api.setInfo(keepJackText);
}

}  // namespace

void silenceJackLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { installJackText(jackApi()); });
}

std::recursive_mutex& jackClientLock() {
    static std::recursive_mutex lock;
    return lock;
}

uint64_t jackCleanups() { return gCleanups.load(); }

namespace {
std::atomic<void (*)()> gBeforeOpen{nullptr};
}  // namespace

void beforeEveryJackClientOpen(void (*settle)()) { gBeforeOpen.store(settle); }

void prepareJackClientOpen() {
    std::lock_guard<std::recursive_mutex> clients(jackClientLock());
    waitWhileJackServerEnds();
    if (void (*settle)() = gBeforeOpen.load()) settle();
}

void watchJackLibraryAgain() { installJackText(jackApi()); }

bool jackServerAnswers(const JackAnswer& answer) { return answer.opened || (answer.status & kServerFailed) == 0; }

std::string describeJackStatus(unsigned status) {
    std::string text;
    for (const StatusWord& w : kStatusWords) {
        if ((status & w.bit) == 0) continue;
        if (!text.empty()) text.append(", ");
        text.append(w.text);
    }
    return text.empty() ? std::string("none") : text;
}

JackAnswer askJackServer(std::string* libraryText) {
    JackAnswer answer;
    const JackApi& api = jackApi();
    if (api.open == nullptr || api.close == nullptr) {
        answer.status = kServerFailed;
        return answer;
    }
    std::lock_guard<std::recursive_mutex> clients(jackClientLock());
    prepareJackClientOpen();
    // The clean-up this open may make must reach the count.
    installJackText(api);
    if (libraryText != nullptr) {
        {
            std::lock_guard<std::mutex> lock(gTextMutex);
            gText.clear();
        }
        gKeeping.store(true);
    }
    // The library binds each client's notification socket by client name
    // alone, whatever the server: a name shared with a client of another
    // server, in another process, can make either open fail. The process
    // id keeps this one apart.
    static const std::string name = "corvantine-probe-" + std::to_string(getpid());
    unsigned status = 0;
    {
        // The first client of the process starts the library's message thread.
        const LibraryThreadName jackThreads(LibraryThreadName::kJack);
        void* client = api.open(name.c_str(), kNoStartServer, &status);
        answer.opened = client != nullptr;
        if (client != nullptr) api.close(client);
    }
    answer.status = status;
    if (libraryText != nullptr) {
        gKeeping.store(false);
        std::lock_guard<std::mutex> lock(gTextMutex);
        // What the library said matters only when the probe failed too.
        if (!answer.opened) *libraryText = gText;
    }
    return answer;
}

bool jackServerListens() {
    switch (jackServerState()) {
        // A socket listens from early in a server's start: answered once a
        // client opens, as a device open needs. The socket comes after the
        // library's shared files, so that open is clear of their making.
        case JackServerState::Listening:
        case JackServerState::Unknown: return askJackServer().opened;
        case JackServerState::Ending:
        case JackServerState::Absent: return false;
    }
    return false;
}

bool relistBusyJackDriver(juce::AudioIODeviceType& type, const char* what) {
    if (type.getTypeName() != "JACK") return !type.getDeviceNames(false).isEmpty();
    for (int wait = 200; wait <= 800 && type.getDeviceNames(false).isEmpty() && !deviceWorkEnded(); wait *= 2) {
        std::string said;
        const JackAnswer answer = askJackServer(&said);
        if (!jackServerAnswers(answer)) return false;
        std::fprintf(stderr,
                     "[device-setup] JACK driver lists no device although its server answers (%s; status %s%s%s), "
                     "scanning again in %d ms\n",
                     what, describeJackStatus(answer.status).c_str(), said.empty() ? "" : "; JACK says: ",
                     said.c_str(), wait);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        type.scanForDevices();
    }
    return !type.getDeviceNames(false).isEmpty();
}

juce::String reopenOnBusyJack(juce::AudioDeviceManager& manager, const std::function<juce::String()>& open,
                              const char* what) {
    // The open may be an ALSA device that is a JACK client in disguise.
    prepareJackClientOpen();
    juce::String err = open();
    for (int wait = 200; wait <= 800 && err.isNotEmpty() && !deviceWorkEnded(); wait *= 2) {
        auto* type = manager.getCurrentDeviceTypeObject();
        if (type == nullptr || type->getTypeName() != "JACK") break;
        std::string said;
        const JackAnswer answer = askJackServer(&said);
        if (!jackServerAnswers(answer)) break;
        std::fprintf(stderr,
                     "[device-setup] JACK device open failed although its server answers (%s: %s; status %s%s%s), "
                     "trying again in %d ms\n",
                     what, err.toRawUTF8(), describeJackStatus(answer.status).c_str(),
                     said.empty() ? "" : "; JACK says: ", said.c_str(), wait);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        type->scanForDevices();
        relistBusyJackDriver(*type, what);
        err = open();
    }
    return err;
}

}  // namespace tavomir::device
