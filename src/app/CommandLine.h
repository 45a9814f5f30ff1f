// Reading the server's command line: the information options, the device
// listing request and the start-up values, the command transports' among
// them (the transports' table, transport/TransportKinds.h, chooses the
// kind). None starts a server, so that every rule can be checked without
// one, and each depends on its arguments alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CorvantineVersion.h"
#include "config/CorvantineEngineConfig.h"
#include "transport/TransportKinds.h"
#include "transport/TransportOptions.h"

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

// The command transports' options are its base, which the transports read;
// the engine's configuration gets the UDP port, the bind address and the
// allowed senders from them once the command line is read.
struct StartupOptions : TransportOptions {
    CorvantineEngineConfig config;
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
