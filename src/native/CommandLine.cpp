/*
 * Turns argv into start-up values and picks the command transport, without opening a socket or a
 * device. The scans for information options and the device list read argv on their own, while
 * parseStartupOptions sets defaults and then overwrites them option by option. Refused values and
 * unknown flags become text in the diagnostics instead of stopping the parse. chooseTransport then
 * checks the finished options for conflicts, which can be judged only after the whole line is
 * read, and transportDescription puts the chosen kind into words.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/DevicePolicy.h"

// Printed byte for byte; the text ends with an empty line.
const char kUsageText[] = R"USAGE(Corvantine — qxsynth-compatible audio server

Usage: corvantine [options]

  -u <port>    UDP port (default: 57110)
  -S <rate>    Sample rate (default: 48000)
  -Z <size>    Hardware buffer size (default: auto)
  -z <size>    qxsynth control block size, 32-1024 (default: 128)
  -i <num>     Input channels (default: device max; 0 = disable)
  -o <num>     Output channels (default: device max)
  -n <num>     Max nodes (default: 1024)
  -b <num>     Sample buffers (default: 1024)
  -a <num>     Audio bus channels (default: 1024)
  -c <num>     Control bus channels (default: 16384)
  -m <size>    Real-time memory in KB (default: 8192)
  -w <num>     Max wire buffers (default: 64)
  -B <addr>    Bind address (default: loopback (127.0.0.1))
  -H <words>   Audio device (fuzzy match on 'Driver : Device')
  -v           Print version and exit
  --default-bpm <n>  Opening session tempo (default 120)
  --piano-wavetable <path>  MdaPiano sample table (raw int16)
  --app-name <name>  Name published to OS audio/MIDI registries
                     (PipeWire, ALSA seq, Link; default: Corvantine)
  --list-devices     List audio devices and exit

Command transports (pick at most one; it replaces the UDP command
port — the cue server and outbound OSC are unaffected, and -u still
numbers the server's SHM segment; -u 0 disables SHM):
  --tcp <port>        TCP, length-prefixed OSC (respects -B)
  --uds <path>        Unix socket, stream (macOS/Linux; file 0600)
  --uds-dgram <path>  Unix socket, datagram (macOS/Linux; file 0600)
  --pipe <name>       Named pipe (Windows; owner-only DACL)
  --shm-commands      SHM segment's peer command plane (one trusted
                      co-located peer; requires -u > 0)
  --max-connections <n>  Stream/pipe connection cap (default 4)

  --headless   No audio device; timer-driven render (CI/tests)

)USAGE";

// The text carries its own newline, so a caller can write it out as it is.
std::string versionLine() {
    char buf[96];
    std::snprintf(buf, sizeof buf, "corvantine %s (qxsynth 3.14.1)\n", kCorvantineVersion);
    return buf;
}

// Starts at 1 because argv[0] is the program. Each word is compared on its own, without regard to
// whether it stands behind an option that takes a value.
InfoRequest findInfoRequest(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-v") || !std::strcmp(a, "-V")) return InfoRequest::Version;
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) return InfoRequest::Help;
    }
    return InfoRequest::None;
}

bool wantsDeviceList(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--list-devices")) return true;
    return false;
}

// The bound is tested before the access, so the last position yields null. With argc 3, position 1
// gives argv[2] and position 2 gives null.
const char* nextArg(int pos, int argc, const char* const* argv) {
    return pos + 1 < argc ? argv[pos + 1] : nullptr;
}

// The device policy parser decides whether the second word belongs to the flag. A null first word
// is passed as empty text, while a null second word is passed on unchanged to say that nothing
// follows. Copying the result into HardwareFlagWords keeps the policy's own type out of the
// header.
HardwareFlagWords readHardwareFlag(const char* first, const char* secondToken) {
    const tavomir::device::HardwareFlagRequest req =
        tavomir::device::parseHardwareFlag(first ? first : "", secondToken);
    return {req.outputDevice, req.inputDevice, req.secondTokenUsed};
}

namespace {

// Base 10 through 64 bits, so that a value outside int can be refused
// instead of wrapping. Text that is not wholly a number is refused too: read
// as 0 it would quietly turn "-u abc" into a server without a command port.
bool readInteger(const char* text, long long* out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE from
    // an earlier call would refuse a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // No digits leave end at the start of the text, and trailing characters leave it before the
    // terminator: "12x" stops at the x and is refused.
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

bool readNumber(const char* text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // The same whole-text rule as for integers: "120.5" is taken, "120bpm" is not. On failure the
    // output is left untouched.
    if (end == text || *end != '\0') return false;
    *out = v;
    return true;
}

// Records the refusal with the value as it was typed and the accepted limits; the caller leaves
// the option's field as it was.
void refuse(StartupOptions& o, const char* option, const char* value, long long lo, long long hi) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "[corvantine] WARNING: %s %s is out of range (%lld..%lld) — option ignored\n",
                  option, value, lo, hi);
    o.diagnostics.push_back(buf);
}

void refuseText(StartupOptions& o, const char* option, const char* value) {
    o.diagnostics.push_back(std::string("[corvantine] WARNING: ") + option + " " + value +
                            " is not a number — option ignored\n");
}

// Stores the value into `field` when it is a number within [lo, hi].
void setChecked(StartupOptions& o, int& field, const char* option, const char* value, long long lo,
                long long hi) {
    long long v = 0;
    if (!readInteger(value, &v)) {
        refuseText(o, option, value);
        return;
    }
    // The range is checked while the value is still 64 bits wide. After the cast it would be too
    // late: 4294967296 would typically arrive as 0 and pass a lower limit of 0.
    if (v < lo || v > hi) {
        refuse(o, option, value, lo, hi);
        return;
    }
    field = static_cast<int>(v);
}

// Ties an option to the int member it fills and to its lowest accepted value, so that one loop
// serves the whole table. The upper limit is INT_MAX for each entry. An option added to the table
// needs no further branch in the parser.
struct CountOption {
    const char* name;
    int CorvantineEngineConfig::*field;
    long long lo;
};

// Negative world limits would turn into huge unsigned sizes; -1 keeps its
// meaning of "the device decides" for the channel counts.
constexpr CountOption kCountOptions[] = {
    {"-Z", &CorvantineEngineConfig::bufferSize, 0},
    {"-z", &CorvantineEngineConfig::blockSize, 0},
    {"-i", &CorvantineEngineConfig::numInputChannels, -1},
    {"-o", &CorvantineEngineConfig::numOutputChannels, -1},
    {"-n", &CorvantineEngineConfig::maxNodes, 0},
    {"-b", &CorvantineEngineConfig::numBuffers, 0},
    {"-a", &CorvantineEngineConfig::numAudioBusChannels, 0},
    {"-c", &CorvantineEngineConfig::numControlBusChannels, 0},
    {"-m", &CorvantineEngineConfig::realTimeMemorySize, 0},
    {"-w", &CorvantineEngineConfig::maxWireBufs, 0},
};

// The parser steps over the value behind these options without storing it or adding a diagnostic.
// Without an entry here, such an option would be reported as an unknown flag.
bool isIgnoredValueOption(const char* a) {
    static const char* const kIgnored[] = {"-D", "-d", "-l", "-r", "-I", "-O", "-R", "-U"};
    for (const char* k : kIgnored)
        if (!std::strcmp(a, k)) return true;
    return false;
}

}  // namespace

StartupOptions parseStartupOptions(int argc, const char* const* argv) {
    StartupOptions o;
    o.config = CorvantineEngineConfig();
    // These values replace the ones that the config type brings along. They must be set before the
    // loop, which overwrites them with what the user gave; a repeated option therefore ends with
    // its last accepted value.
    o.config.sampleRate = 48000;
    o.config.udpPort = 57110;
    o.config.callbackWatchdog = true;

    // The index stands on an option at the top of each round. A branch that uses a value advances
    // it once more: for "-n 2048 --headless", i goes from 1 to 2 inside the branch and to 3 by the
    // loop, where the next option stands.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = nextArg(i, argc, argv);
        auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };

        if (is("--shm-commands")) {
            o.shmCommands = true;
            continue;
        }
        if (is("--headless")) {
            o.headless = true;
            continue;
        }

        bool matched = false;
        for (const CountOption& c : kCountOptions) {
            if (!is(c.name)) continue;
            matched = true;
            if (v) {
                // The value counts as used even when it is refused. For "-n abc" the field keeps
                // its earlier value, one diagnostic is added, and "abc" is not read again as an
                // argument.
                setChecked(o, o.config.*(c.field), a, v, c.lo, INT_MAX);
                ++i;
            }
            break;
        }
        if (matched) continue;

        // Names every option outside the count table that is followed by a value. A new one must
        // be listed here as well as given a branch below, or it falls through to the unknown
        // flags.
        const bool takesValue = is("-u") || is("-S") || is("-B") || is("-H") ||
                                is("--default-bpm") || is("--piano-wavetable") ||
                                is("--app-name") || is("--audio-driver") || is("--tcp") ||
                                is("--uds") || is("--uds-dgram") || is("--pipe") ||
                                is("--max-connections") || isIgnoredValueOption(a);
        if (takesValue) {
            if (!v) continue;  // a value-taking option as the last argument is ignored
            if (is("-u")) {
                setChecked(o, o.config.udpPort, a, v, 0, 65535);
            } else if (is("--tcp")) {
                setChecked(o, o.tcpPort, a, v, 0, 65535);
            } else if (is("-S")) {
                long long rate = 0;
                if (!readInteger(v, &rate)) {
                    refuseText(o, a, v);
                } else if (rate <= 0) {
                    // A rate of zero or less goes back to the default even after a good one: "-S
                    // 44100 -S 0" ends with 48000. Text that is not a number, or a rate above
                    // INT_MAX, leaves 44100 in place.
                    o.diagnostics.push_back(std::string("[corvantine] WARNING: sample rate ") + v +
                                            " is not positive — keeping 48000\n");
                    o.config.sampleRate = 48000;
                } else if (rate > INT_MAX) {
                    refuse(o, a, v, 1, INT_MAX);
                } else {
                    o.config.sampleRate = static_cast<int>(rate);
                }
            } else if (is("-B")) {
                o.config.bindAddress = v;
            } else if (is("-H")) {
                // The value of -H is at i + 1, so asking for the argument after that position
                // looks at i + 2. It is only a candidate until the policy parser has claimed it.
                const char* second = nextArg(i + 1, argc, argv);
                HardwareFlagWords hw = readHardwareFlag(v, second);
                o.config.hardwareDevice = hw.outputDevice;
                o.config.inputDevice = hw.inputDevice;
                // Steps over the second device word; the shared increment below covers the first.
                // With -H at 1 and two words used, the loop continues at 4.
                if (hw.secondTokenUsed) ++i;
            } else if (is("--default-bpm")) {
                double bpm = 0.0;
                if (readNumber(v, &bpm))
                    o.config.defaultBpm = bpm;
                else
                    refuseText(o, a, v);
            } else if (is("--piano-wavetable")) {
                o.config.pianoWavetablePath = v;
            } else if (is("--app-name") || is("--audio-driver")) {
                // Skipping the shared increment makes the empty word the next argument, where it
                // matches no option and is passed over silently. The earlier name or driver stays.
                if (v[0] == '\0') continue;  // an empty value is not consumed
                (is("--app-name") ? o.config.appName : o.config.audioDriver) = v;
            } else if (is("--uds")) {
                o.udsPath = v;
            } else if (is("--uds-dgram")) {
                o.udsDgramPath = v;
            } else if (is("--pipe")) {
                o.pipeName = v;
            } else if (is("--max-connections")) {
                long long n = 0;
                if (readInteger(v, &n)) {
                    // Numbers are clamped here rather than refused: 0 becomes 1 and 5000 becomes
                    // 1024. The clamp comes before the cast, so a negative count cannot turn into
                    // a huge unsigned one.
                    if (n < 1) n = 1;
                    if (n > 1024) n = 1024;
                    o.maxConnections = static_cast<uint32_t>(n);
                } else {
                    refuseText(o, a, v);
                }
            }
            ++i;
            continue;
        }

        // Nothing is known about the arity of an unknown long flag, so only the flag itself is
        // skipped. In "--foo 5" the 5 becomes the next argument and is then passed over.
        if (std::strncmp(a, "--", 2) == 0) {
            o.diagnostics.push_back(std::string("[corvantine] unknown flag: ") + a + "\n");
        } else if (a[0] == '-' && a[1] != '\0' && a[2] == '\0' && v) {
            o.diagnostics.push_back(std::string("[corvantine] unknown flag: ") + a + "\n");
            ++i;
        }
        // Anything else is skipped silently.
    }
    return o;
}

TransportChoice chooseTransport(const StartupOptions& o) {
    TransportChoice c;
    // Each requested transport adds 1 to the sum. A TCP port of 0 counts as not requested, as does
    // an empty path or name.
    const int n = (o.tcpPort > 0) + !o.udsPath.empty() + !o.udsDgramPath.empty() +
                  !o.pipeName.empty();
    static const char* kPickOne =
        "[corvantine] ERROR: pick at most one of --tcp / --uds / --uds-dgram / --pipe / "
        "--shm-commands\n";
    // The shared memory plane is left out of the sum, so a single other transport is already a
    // conflict here, while the others conflict from two on.
    if (o.shmCommands) {
        if (n > 0) {
            c.error = kPickOne;
            return c;
        }
        if (o.config.udpPort <= 0) {
            c.error =
                "[corvantine] ERROR: --shm-commands needs -u > 0 (the port names the SHM "
                "segment)\n";
            return c;
        }
        c.ok = true;
        c.kind = TransportKind::ShmCommands;
        return c;
    }
    if (n > 1) {
        c.error = kPickOne;
        return c;
    }
    c.ok = true;
    // At most one of these tests can hold by now, so their order does not matter; UDP is what
    // remains when none was requested.
    if (o.tcpPort > 0)
        c.kind = TransportKind::Tcp;
    else if (!o.udsPath.empty())
        c.kind = TransportKind::UdsStream;
    else if (!o.udsDgramPath.empty())
        c.kind = TransportKind::UdsDgram;
    else if (!o.pipeName.empty())
        c.kind = TransportKind::Pipe;
    else
        c.kind = TransportKind::Udp;
    return c;
}

std::string transportDescription(TransportKind kind, const StartupOptions& o) {
    // Each transport kind writes the buffer before it is returned, so a new kind needs its own
    // case. A long path is cut to fit by snprintf, which keeps the terminator.
    char buf[160];
    switch (kind) {
        case TransportKind::ShmCommands:
            std::snprintf(buf, sizeof buf, "SHM command plane (segment Corvantine_%d)",
                          o.config.udpPort);
            break;
        case TransportKind::UdsDgram:
            std::snprintf(buf, sizeof buf, "UDS dgram socket %s", o.udsDgramPath.c_str());
            break;
        case TransportKind::Tcp:
            std::snprintf(buf, sizeof buf, "TCP port %d (max %u connections)", o.tcpPort,
                          o.maxConnections);
            break;
        case TransportKind::UdsStream:
            std::snprintf(buf, sizeof buf, "UDS stream socket %s (max %u connections)",
                          o.udsPath.c_str(), o.maxConnections);
            break;
        case TransportKind::Pipe:
            std::snprintf(buf, sizeof buf, "named pipe %s (max %u connections)",
                          o.pipeName.c_str(), o.maxConnections);
            break;
        case TransportKind::Udp:
            std::snprintf(buf, sizeof buf, "UDP port %d", o.config.udpPort);
            break;
    }
    return buf;
}

bool isLoopbackAddress(const std::string& a) {
    return a.rfind("127.", 0) == 0 || a == "::1" || a == "localhost";
}
// sizeof counts the terminating zero, which is not part of the printed text. The extern
// declaration in the header is what makes this constant visible to other sources.
const size_t kUsageTextLength = sizeof kUsageText - 1;
