// Reading the server's command line: the information options, the device
// listing request, the start-up values and the choice of command transport.
// Pure functions, so that every rule can be checked without starting a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "EngineConfig.h"

inline constexpr const char* kCorvantineVersion = "0.71.0";

// The usage text, byte for byte as `-h` prints it.
extern const char kUsageText[];
extern const size_t kUsageTextLength;
// "corvantine 0.71.0 (qxsynth 3.14.1)\n"
std::string versionLine();

enum class InfoRequest { None, Version, Help };
// The first "-v"/"-V" or "-h"/"--help" decides; later ones are not looked at.
InfoRequest findInfoRequest(int argc, const char* const* argv);
bool wantsDeviceList(int argc, const char* const* argv);

// The argument after `pos`, or null when there is none.
const char* nextArg(int pos, int argc, const char* const* argv);

// What "-H" names: one token is both devices (or a sentinel), two tokens
// are input then output.
struct HardwareFlagWords {
    std::string outputDevice;
    std::string inputDevice;
    bool secondTokenUsed = false;
};
HardwareFlagWords readHardwareFlag(const char* first, const char* secondToken);

struct StartupOptions {
    CorvantineEngineConfig config;
    int tcpPort = 0;
    std::string udsPath;
    std::string udsDgramPath;
    std::string pipeName;
    uint32_t maxConnections = 4;
    bool shmCommands = false;
    bool headless = false;
    // Lines for standard error, in the order they arose (unknown flags,
    // refused values).
    std::vector<std::string> diagnostics;
};

// The third pass: defaults of the server program, then every option.
StartupOptions parseStartupOptions(int argc, const char* const* argv);

enum class TransportKind { Udp, Tcp, UdsStream, UdsDgram, Pipe, ShmCommands };

struct TransportChoice {
    bool ok = false;
    TransportKind kind = TransportKind::Udp;
    std::string error;  // the whole error line when not ok
};
TransportChoice chooseTransport(const StartupOptions& opts);

// Names the transport in the banner and in the start-failure line.
std::string transportDescription(TransportKind kind, const StartupOptions& opts);

// True for addresses that only this machine can reach.
bool isLoopbackAddress(const std::string& address);
