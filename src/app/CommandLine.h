// Reading the server's command line: the information options, the device
// listing request, the start-up values and the choice of command transport.
// None starts a server, so that every rule can be checked without one; all
// but two depend on their arguments alone: checkBindAddress asks the
// resolver, and udpBindFailure binds a socket and closes it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CorvantineVersion.h"
#include "engine/CorvantineEngineConfig.h"
#include "transport/TransportKinds.h"

// The usage text, byte for byte as `-h` prints it. It is made from the
// option table, whose command transports are the rows of kTransportKinds,
// when the program starts: not for use by another file's start-up.
extern const char* const kUsageText;
extern const size_t kUsageTextLength;
// "corvantine <kCorvantineVersion> (qxsynth 3.14.1)\n"
std::string versionLine();

enum class InfoRequest { None, Version, Help };
// The first "-v"/"-V"/"--version" or "-h"/"--help" decides; later ones are
// not looked at.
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
    std::vector<std::string> fileRoots;  // --file-root, in order
    // The whole error line for standard error when the command line cannot
    // be used; reading stops at the first mistake, and the server must not
    // start: a server on a port its user did not ask for looks like it works.
    std::string error;
};

// Once the information options and the device listing request are looked
// for (findInfoRequest, wantsDeviceList), and none was given: the server
// program's defaults, then every option, then the checks across options.
StartupOptions parseStartupOptions(int argc, const char* const* argv);

// Every option the parser accepts, from the same table as the usage text,
// for checking the one against the other; put together when the program
// starts, like the usage text.
struct OptionName {
    const char* name;
    bool takesValue;
};
extern const OptionName* const kAcceptedOptions;
extern const size_t kAcceptedOptionCount;

// Sample rates the headless timer and the audio drivers can run.
inline constexpr int kMinSampleRate = 8000;
inline constexpr int kMaxSampleRate = 768000;
// Stream connections a command transport holds at once.
inline constexpr int kMaxConnections = 1024;
// Definitions the world's table holds: its slot array (two pointers an
// entry) is made at start, so a mistyped count must not ask for gigabytes.
inline constexpr int kMaxGraphDefs = 1048576;
// Block sizes the synthesis world runs.
inline constexpr int kMinBlockSize = 32;
inline constexpr int kMaxBlockSize = 1024;

// Empty when the -B address names something a socket can bind to, else the
// whole error line.
std::string checkBindAddress(const std::string& address);
// The error line for a UDP command port that could not be bound, with the
// reason the system gives for it now.
std::string udpBindFailure(int port, const std::string& address);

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
