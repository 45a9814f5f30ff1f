// The server program: reads its command line, answers the information
// options, lists devices on request, chooses one command transport, brings
// the engine up and sleeps until it is asked to stop.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Signals.h"
#include "engine/CorvantineEngine.h"
#include "synth/server/QX_FileAccess.h"
#include "transport/CallerLocality.h"
#include "transport/TransportSet.h"

namespace {

void printDebugLine(const std::string& text) {
    size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n == 0) return;
    std::fprintf(stderr, "[synth] %.*s\n", int(n), text.data());
    std::fflush(stderr);
}

// Answers "-v" and "-h" on standard output; false when neither was asked.
bool answerInfoRequest(int argc, const char* const* args) {
    if (argc <= 1) return false;
    switch (findInfoRequest(argc, args)) {
        case InfoRequest::Version: std::fputs(versionLine().c_str(), stdout); return true;
        case InfoRequest::Help: std::fwrite(kUsageText, 1, kUsageTextLength, stdout); return true;
        case InfoRequest::None: break;
    }
    return false;
}

void printDeviceList(CorvantineEngine& engine) {
    const std::vector<DeviceInfo> devices = engine.listDevices(true);
    const CurrentDeviceInfo current = engine.currentDevice();
    std::fputs("\n  Audio Devices\n", stdout);
    std::fputs("  ─────────────\n\n", stdout);
    for (const DeviceInfo& d : devices) {
        if (d.isWirelessTransport()) continue;
        const bool active = !current.name.empty() && d.name == current.name && d.typeName == current.typeName;
        std::printf("  %s %s : %s\n", active ? "▸" : " ", d.typeName.c_str(), d.name.c_str());
        if (d.maxOutputChannels > 0 || d.maxInputChannels > 0)
            std::printf("      channels: %d out, %d in\n", int(d.maxOutputChannels), int(d.maxInputChannels));
        if (!d.availableSampleRates.empty()) {
            std::fputs("      rates:   ", stdout);
            for (size_t i = 0; i < d.availableSampleRates.size(); ++i)
                std::printf("%s%.0f", i ? ", " : "", d.availableSampleRates[i]);
            std::fputs("\n", stdout);
        }
        if (!d.availableBufferSizes.empty()) {
            std::fputs("      buffers: ", stdout);
            for (size_t i = 0; i < d.availableBufferSizes.size(); ++i)
                std::printf("%s%d", i ? ", " : "", int(d.availableBufferSizes[i]));
            std::fputs("\n", stdout);
        }
        std::fputs("\n", stdout);
    }
    if (!current.name.empty())
        std::printf("  Active: %s @ %.0f Hz, buffer %d\n\n", current.name.c_str(), current.activeSampleRate,
                    int(current.activeBufferSize));
    std::fflush(stdout);
}

// Brings an engine up only to list the devices it can open. What the
// engine, the audio libraries and the drivers say while it comes up and goes
// down (a line per device channel, ALSA's probing of every card) is not the
// list: standard error is closed to it meanwhile.
void listDevices() {
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedStderr >= 0 && quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    if (quiet >= 0) ::close(quiet);
    {
        CorvantineEngine engine;
        engine.onReply = [](const uint8_t*, uint32_t) {};
        engine.onDebug = [](const std::string&) {};
        CorvantineEngine::Config config;
        // Never touch the segment of a server that may be running.
        config.udpPort = 0;
        engine.init(config);
        printDeviceList(engine);
        engine.shutdown();
        std::fflush(stderr);
    }
    if (savedStderr >= 0) {
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
    }
}

// Brings the engine up answering on the command transport; false after
// writing why it could not.
bool bootEngine(CorvantineEngine& engine, TransportSet& transports, const CorvantineEngine::Config& config) {
    engine.onDebug = printDebugLine;
    engine.setTransport(transports.commandTransport());
    try {
        engine.init(config);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[corvantine] ERROR: %s\n", e.what());
    } catch (...) {
        std::fputs("[corvantine] ERROR: unknown exception during init\n", stderr);
    }
    return false;
}

// No packet reaches the engine once it starts shutting down.
void stopEngine(CorvantineEngine& engine, TransportSet& transports) {
    transports.closeIngest();
    engine.shutdown();
}

// "active" when all of the device's channels are in use, else "active/max".
std::string channelText(int active, int maximum) {
    if (maximum < 1 || active == maximum) return std::to_string(active);
    return std::to_string(active) + "/" + std::to_string(maximum);
}

void printBanner(const char* version, const CorvantineEngine& engine, const std::string& transport) {
    std::fputs("\n"
               "  █▀▀░█▀█░█▀█░█░█░▄▀█░█▄░█░▀█▀░█░█▄░█░█▀▀\n"
               "  █░░░█░█░█▀▄░▀▄▀░█▀█░█░▀█░░█░░█░█░▀█░█▀▀\n"
               "  ▀▀▀░▀▀▀░▀░▀░░▀░░▀░▀░▀░░▀░░▀░░▀░▀░░▀░▀▀▀\n"
               "\n",
               stderr);
    std::fprintf(stderr, "  Corvantine v%s (Quorvex qxsynth-compatible 3.14.1)\n\n", version);
    std::fputs("  Compiled: synth Link Link-Audio MIDI Gamepad\n", stderr);
    const CurrentDeviceInfo dev = engine.currentDevice();
    if (!dev.name.empty())
        std::fprintf(stderr, "  %s (%s)\n  %d Hz | block %d | buffer %d | out %s | in %s\n", dev.name.c_str(),
                     dev.typeName.c_str(), int(dev.activeSampleRate), engine.blockSize(), int(dev.activeBufferSize),
                     channelText(dev.activeOutputChannels, dev.maxOutputChannels).c_str(),
                     channelText(dev.activeInputChannels, dev.maxInputChannels).c_str());
    else if (engine.isHeadless())
        std::fputs("  headless (no audio device)\n", stderr);
    else
        std::fputs("  no audio device: rendering on a timer until one appears\n", stderr);
    std::fprintf(stderr, "  %s\n\n", transport.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* const* args = argv;
    if (answerInfoRequest(argc, args)) return 0;

    // Lives until main returns; the main thread runs no message loop.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    if (wantsDeviceList(argc, args)) {
        listDevices();
        return 0;
    }

    StartupOptions opts = parseStartupOptions(argc, args);
    if (!opts.error.empty()) {
        std::fputs(opts.error.c_str(), stderr);
        return 1;
    }

    // Fixed before any client can name a file.
    std::string rootError;
    if (!QX_SetFileRoots(opts.fileRoots, &rootError)) {
        std::fprintf(stderr, "[corvantine] ERROR: %s\n", rootError.c_str());
        return 1;
    }

    installStopHandlers();
    installCrashHandlers();

    const std::optional<TransportKind> kind = TransportSet::choose(opts);
    if (!kind) return 1;
    opts.config.headless = opts.headless;
    opts.config.shmCommands = opts.shmCommands;

    // Declared so that each outlives what refers to it: the transports'
    // receiving threads feed the engine, which answers on them.
    CorvantineEngine engine;
    TransportSet transports(*kind, opts, [&engine](const uint8_t* data, uint32_t len, uint32_t token) {
        return engine.ingest(data, len, token);
    });
    installCallerLocality(transports.commandTransport());
    if (!transports.listen()) return 1;
    if (!bootEngine(engine, transports, opts.config) || !transports.start(engine.peerPlaneSlot())) {
        stopEngine(engine, transports);
        return 1;
    }

    printBanner(kCorvantineVersion, engine, transports.description());

    waitForShutdownRequest();

    std::fputs("\n  shutting down...\n", stderr);
    stopEngine(engine, transports);
    // Clients stay connected until here, so that the shutdown notices reach them.
    transports.disconnect();
    // A device step still waiting in its driver uses the engine: the
    // process ends around it, nothing destroyed.
    if (engine.deviceWorkLeftRunning()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}
