// The server program: reads its command line, answers the information
// options, lists devices on request, chooses one command transport, brings
// the engine up and sleeps until it is asked to stop.
#include <time.h>

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "native/app/CommandLine.h"
#include "native/engine/CorvantineEngine.h"
#include "native/transport/IngestGate.h"
#include "native/transport/ShmTransport.h"
#include "native/app/Signals.h"
#include "native/transport/StreamTransport.h"
#include "native/transport/UdpTransport.h"
#include "native/transport/UdsDgramTransport.h"

namespace {

// Trailing line ends are stripped because one is added here; text made only of line ends prints
// nothing.
void printDebugLine(const std::string& text) {
    size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n == 0) return;
    std::fprintf(stderr, "[synth] %.*s\n", int(n), text.data());
    std::fflush(stderr);
}

// Expects an engine that has been initialised. The list goes to stdout, and wireless devices are
// left out of it.
void printDeviceList(CorvantineEngine& engine) {
    const std::vector<DeviceInfo> devices = engine.listDevices(true);
    const CurrentDeviceInfo current = engine.currentDevice();
    std::fputs("\n  Audio Devices\n", stdout);
    std::fputs("  ─────────────\n\n", stdout);
    for (const DeviceInfo& d : devices) {
        if (d.isWirelessTransport()) continue;
        // Name and type must both match, since one device can be listed under several driver
        // types. With no current device no row is marked.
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

// "active" when all of the device's channels are in use, else "active/max".
std::string channelText(int active, int maximum) {
    // A maximum below 1 is treated as unknown: 2 of 8 prints "2/8", while 2 of 0 prints "2".
    if (maximum < 1 || active == maximum) return std::to_string(active);
    return std::to_string(active) + "/" + std::to_string(maximum);
}

// Goes to stderr, which keeps stdout for output asked for on the command line. Call it after the
// engine is initialised, as the device line reads the current device.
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
    else
        std::fputs("  headless (no audio device)\n", stderr);
    std::fprintf(stderr, "  %s\n\n", transport.c_str());
    std::fflush(stderr);
}

}  // namespace

// Returns 0 after an information option, a device listing or an orderly stop, and 1 for refused
// options or a failed start. The order of the steps matters: options are checked before anything
// is opened, and commands reach the engine only once it is initialised.
int main(int argc, char** argv) {
    const char* const* args = argv;
    if (argc > 1) {
        // Answered before JUCE is initialised, so these options work without any audio or engine
        // set-up.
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
        // Empty callbacks keep the engine's replies and debug lines out of the printed list.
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
    if (!opts.error.empty()) {
        std::fputs(opts.error.c_str(), stderr);
        return 1;
    }

    // Installed before the engine and the transports exist, so signals during start-up already
    // meet these handlers.
    installStopHandlers();
    installCrashHandlers();

    const TransportChoice choice = chooseTransport(opts);
    if (!choice.ok) {
        std::fputs(choice.error.c_str(), stderr);
        return 1;
    }
    // Refused here, before a socket is opened or the engine is built.
    const std::string bindProblem = checkBindAddress(opts.config.bindAddress);
    if (!bindProblem.empty()) {
        std::fputs(bindProblem.c_str(), stderr);
        return 1;
    }
    opts.config.headless = opts.headless;
    opts.config.shmCommands = opts.shmCommands;
    const std::string description = transportDescription(choice.kind, opts);

    // Only a warning: start-up goes on, and an empty address is reported as all interfaces.
    if (!isLoopbackAddress(opts.config.bindAddress))
        std::fprintf(stderr,
                     "[corvantine] WARNING: command port bound to %s — reachable from other "
                     "machines\n",
                     opts.config.bindAddress.empty() ? "all interfaces"
                                                     : opts.config.bindAddress.c_str());

    // Declared so that each outlives what refers to it: the transport's
    // receiving thread feeds the queue, which feeds the engine. The engine
    // answers on the transport, so every exit below shuts it down first.
    CorvantineEngine engine;
    // UDP starts receiving before engine.init, so its packets go to this queue until it is opened
    // onto the engine further down.
    BootIngestQueue bootQueue;
    UdpOscTransport udp;
    // The stream and datagram socket transports are stopped only after the engine has shut down.
    // Their commands pass through this gate, which is closed before the shutdown, so that late
    // ones do not enter an engine being taken down.
    IngestGate gate([&engine](const uint8_t* data, uint32_t len, uint32_t token) {
        engine.ingest(data, len, token);
    });
    StreamOscTransport stream;
    UdsDgramOscTransport udsDgram;
    ShmTransport shm;
    // Stays null when UDP is chosen; otherwise it points at the one transport in use.
    IOscTransport* other = nullptr;
    // The socket and pipe transports are only configured here. They start after engine.init, so
    // clients cannot send to an engine that is not ready.
    switch (choice.kind) {
        case TransportKind::Tcp:
            stream.initialiseTcp(opts.tcpPort, opts.config.bindAddress);
            other = &stream;
            break;
        case TransportKind::UdsStream:
            stream.initialiseUds(opts.udsPath);
            other = &stream;
            break;
        case TransportKind::Pipe:
            stream.initialisePipe(opts.pipeName);
            other = &stream;
            break;
        case TransportKind::UdsDgram:
            udsDgram.initialise(opts.udsDgramPath);
            udsDgram.setIngest(gate.ingestFn());
            other = &udsDgram;
            break;
        // Gets no ingest function; it is bound to a slot of the engine after init.
        case TransportKind::ShmCommands: other = &shm; break;
        case TransportKind::Udp: break;
    }
    // Applied whatever the choice was; the stream transport is started only if it was selected.
    stream.setMaxConnections(opts.maxConnections);
    stream.setIngest(gate.ingestFn());

    const bool useUdp = choice.kind == TransportKind::Udp;
    if (useUdp) {
        // Everything the intake needs lives in the queue, which outlives the
        // transport's receiving thread.
        udp.setIngest(bootQueue.ingestFn());
        // Follows setIngest and precedes start, so the first packet received already has somewhere
        // to go.
        udp.initialise(opts.config.udpPort, opts.config.bindAddress);
        // A server without its command port would look alive to a client
        // that is talking to another one on that port.
        if (!udp.start()) {
            // The engine has neither a transport nor been initialised at this point, so this exit
            // needs no engine shutdown.
            std::fputs(udpBindFailure(opts.config.udpPort, opts.config.bindAddress).c_str(), stderr);
            return 1;
        }
    }

    // The debug callback and the transport are set before init, so that lines and replies produced
    // during init have a destination.
    engine.onDebug = printDebugLine;
    engine.setTransport(useUdp ? static_cast<IOscTransport*>(&udp) : other);
    try {
        engine.init(opts.config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[corvantine] ERROR: %s\n", e.what());
        // Intake ends first, then the engine goes down. udp.stop is called whichever transport was
        // chosen.
        udp.stop();
        gate.close();
        engine.shutdown();
        return 1;
    } catch (...) {
        // Catches what does not derive from std::exception, so that the same clean-up runs instead
        // of the process being terminated.
        std::fputs("[corvantine] ERROR: unknown exception during init\n", stderr);
        udp.stop();
        gate.close();
        engine.shutdown();
        return 1;
    }

    bool started = false;
    if (useUdp) {
        // From here on packets go to the engine. This must follow init, because the function
        // passed calls engine.ingest directly.
        bootQueue.open([&engine](const uint8_t* data, uint32_t len, uint32_t token) {
            engine.ingest(data, len, token);
        });
        // UDP was started before init, and a failure there has already returned.
        started = true;
    } else if (other == &shm) {
        // The slot is asked for only after init. ready takes the place of a start call for this
        // transport.
        shm.bindPlaneSlot(engine.peerPlaneSlot());
        started = shm.ready();
    } else if (other == &udsDgram) {
        started = udsDgram.start();
    } else {
        started = stream.start();
    }
    // Not reached with UDP, which sets started to true, so there is no udp.stop in this branch.
    if (!started) {
        std::fprintf(stderr, "[corvantine] ERROR: command transport failed to start (%s)\n",
                     description.c_str());
        gate.close();
        engine.shutdown();
        return 1;
    }

    // Printed only once the transport is up, so the banner also tells that start-up succeeded.
    printBanner(kCorvantineVersion, engine, description);

    // Blocks the main thread; commands are served by other threads in the meantime.
    waitForShutdownRequest();

    std::fputs("\n  shutting down...\n", stderr);
    // Both ways in are shut before the engine, so no new command arrives while it is being taken
    // down.
    udp.stop();
    gate.close();
    engine.shutdown();
    // Clients stay connected until here, so that the shutdown notices reach them.
    stream.stop();
    udsDgram.stop();
    return 0;
}
