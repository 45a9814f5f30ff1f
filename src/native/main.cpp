// The server program: reads its command line, answers the information
// options, lists devices on request, chooses one command transport, brings
// the engine up and sleeps until it is asked to stop.
#include <time.h>

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "CorvantineEngine.h"
#include "Signals.h"
#include "UdpTransport.h"

namespace {

void printDebugLine(const std::string& text) {
    size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n == 0) return;
    std::fprintf(stderr, "[synth] %.*s\n", int(n), text.data());
    std::fflush(stderr);
}

void printDeviceList(CorvantineEngine&) {
    // Device management is not part of this build: the listing is empty and
    // there is no active device.
    std::fputs("\n  Audio Devices\n", stdout);
    std::fputs("  ─────────────\n\n", stdout);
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
    // No device can be open in this build.
    (void)engine;
    std::fputs("  headless (no audio device)\n", stderr);
    std::fprintf(stderr, "  %s\n\n", transport.c_str());
    std::fflush(stderr);
}

void sleepStep() {
    timespec ts{0, 100 * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

const char* transportNotBuilt(TransportKind kind) {
    switch (kind) {
        case TransportKind::Tcp: return "--tcp";
        case TransportKind::UdsStream: return "--uds";
        case TransportKind::UdsDgram: return "--uds-dgram";
        case TransportKind::ShmCommands: return "--shm-commands";
        default: return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* const* args = argv;
    if (argc > 1) {
        switch (findInfoRequest(argc, args)) {
            case InfoRequest::Version:
                std::fputs(versionLine().c_str(), stdout);
                return 0;
            case InfoRequest::Help:
                std::fwrite(kUsageText, 1, kUsageTextLength, stdout);
                return 0;
            case InfoRequest::None: break;
        }
    }

    // Lives until main returns; the main thread runs no message loop.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    if (wantsDeviceList(argc, args)) {
        CorvantineEngine engine;
        engine.onReply = [](const uint8_t*, uint32_t) {};
        engine.onDebug = [](const std::string&) {};
        CorvantineEngine::Config config;
        // Never touch the segment of a server that may be running.
        config.udpPort = 0;
        engine.init(config);
        printDeviceList(engine);
        engine.shutdown();
        return 0;
    }

    StartupOptions opts = parseStartupOptions(argc, args);
    for (const std::string& line : opts.diagnostics) std::fputs(line.c_str(), stderr);

    installStopHandlers();
    installCrashHandlers();

    const TransportChoice choice = chooseTransport(opts);
    if (!choice.ok) {
        std::fputs(choice.error.c_str(), stderr);
        return 1;
    }
    if (const char* option = transportNotBuilt(choice.kind)) {
        std::fprintf(stderr, "[corvantine] ERROR: the %s command transport is not available in this "
                             "build\n",
                     option);
        return 1;
    }
    opts.config.headless = opts.headless;
    opts.config.shmCommands = opts.shmCommands;
    const std::string description = transportDescription(choice.kind, opts);

    if (!isLoopbackAddress(opts.config.bindAddress))
        std::fprintf(stderr,
                     "[corvantine] WARNING: command port bound to %s — reachable from other "
                     "machines\n",
                     opts.config.bindAddress.empty() ? "all interfaces"
                                                     : opts.config.bindAddress.c_str());

    // Read by the receiving thread on every packet: it must outlive the transport.
    bool bootQueueWarned = false;
    UdpOscTransport udp;
    BootIngestQueue bootQueue;
    CorvantineEngine engine;

    const bool useUdp = choice.kind == TransportKind::Udp;
    if (useUdp) {
        udp.setIngest([&bootQueue, &warned = bootQueueWarned](const uint8_t* data, uint32_t len, uint32_t token) {
            // Runs on the one receiving thread, so the check cannot race with
            // another intake; the queue itself refuses the overflow.
            if (!warned && bootQueue.heldCount() >= BootIngestQueue::kCapacity) {
                warned = true;
                std::fputs("[corvantine] boot command queue full — dropping further packets until "
                           "init completes\n",
                           stderr);
            }
            bootQueue.ingest(data, len, token);
        });
        udp.initialise(opts.config.udpPort, opts.config.bindAddress);
        if (opts.config.udpPort > 0) udp.start();
    }

    engine.onDebug = printDebugLine;
    if (useUdp) engine.setTransport(&udp);
    try {
        engine.init(opts.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[corvantine] ERROR: %s\n", e.what());
        udp.stop();
        return 1;
    } catch (...) {
        std::fputs("[corvantine] ERROR: unknown exception during init\n", stderr);
        udp.stop();
        return 1;
    }

    bool started = false;
    if (useUdp) {
        bootQueue.open([&engine](const uint8_t* data, uint32_t len, uint32_t token) {
            engine.ingest(data, len, token);
        });
        started = true;
    } else if (choice.kind == TransportKind::Pipe) {
        // Named pipes cannot be served on this platform.
        std::fprintf(stderr, "[osc] failed to create named pipe %s\n", opts.pipeName.c_str());
    }
    if (!started) {
        std::fprintf(stderr, "[corvantine] ERROR: command transport failed to start (%s)\n",
                     description.c_str());
        engine.shutdown();
        return 1;
    }

    printBanner(kCorvantineVersion, engine, description);

    while (!gShutdownRequested.load()) sleepStep();

    std::fputs("\n  shutting down...\n", stderr);
    udp.stop();
    engine.shutdown();
    return 0;
}
