#include "app/CommandLine.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "devices/DevicePolicy.h"
#include "transport/SenderAllowList.h"

namespace command_line_file {
namespace {

// The usage text around the command transports' options; printed byte for
// byte, it ends with an empty line.
const char kUsageHead[] = R"USAGE(Corvantine — qxsynth-compatible audio server

Usage: corvantine [options]

  -u <port>    UDP command port, 0 = none (default: 57110)
  -S <rate>    Sample rate, 8000-768000 (default: 48000)
  -Z <size>    Hardware buffer size (default: auto)
  -z <size>    qxsynth control block size, 32-1024 (default: the hardware
               buffer size, on JACK its period, when that is 32-128;
               else 128)
  -i <num>     Input channels (default: device max; 0 = disable)
  -o <num>     Output channels (default: device max)
  -n <num>     Max nodes (default: 1024)
  -b <num>     Sample buffers (default: 1024)
  -a <num>     Audio bus channels (default: 1024)
  -c <num>     Control bus channels (default: 16384)
  -m <size>    Real-time memory in KB (default: 8192)
  -w <num>     Max wire buffers (default: 64)
  -B <addr>    Bind address (default: loopback (127.0.0.1))
  --allow <addr[/prefix]>  Take commands from this IPv4 or IPv6 address
                     or network too, on the UDP, TCP and cue ports
                     (repeatable); loopback always may, other senders
                     get one /fail naming --allow
  -H <words>   Audio device (fuzzy match on 'Driver : Device'); with two
               words, the input device and then the output device
  --audio-driver <name>  ALSA, JACK or PipeWire (default: PipeWire when
                     its daemon lists an output, else the first driver
                     that lists devices)
  --default-bpm <n>  Opening session tempo (default 120)
  --piano-wavetable <path>  MdaPiano sample table (raw int16)
  --file-root <dir>  A folder whose files clients may name (repeatable;
                     a relative path starts in the first); without one,
                     files are written only under sound-file names and
                     other hosts name no file; a definition file is
                     read only up to 32 MiB
  --app-name <name>  Name published to OS audio/MIDI registries
                     (PipeWire, ALSA seq, Link; default: Corvantine)
  --list-devices     List audio devices and exit
  -v, --version      Print version and exit
  -h, --help         Print this text and exit
  -D -d -l -r -I -O -R -U <value>  Accepted for compatibility, ignored

Command transports (pick at most one; it replaces the UDP command
port — the cue server and outbound OSC are unaffected, and -u still
numbers the server's SHM segment; -u 0 disables SHM):
)USAGE";
const char kUsageTail[] = R"USAGE(  --max-connections <n>  Stream connection cap, 1-1024 (default 4)

  --headless   No audio device; timer-driven render (CI/tests)

A mistaken option or value ends the program with status 1 and a line
saying what was wrong.

)USAGE";

// Where the transport options' descriptions start, and continue.
constexpr size_t kTransportHelpColumn = 22;

std::string transportOptionsHelp() {
    std::string text;
    for (size_t k = 0; k < kTransportKindCount; ++k) {
        const TransportKindRow& row = kTransportKinds[k];
        if (row.option == nullptr) continue;
        std::string label = std::string("  ") + row.option;
        if (row.value != nullptr) label += std::string(" <") + row.value + ">";
        text += label + std::string(std::max(kTransportHelpColumn, label.size() + 2) - label.size(), ' ');
        for (const char* line = row.help;;) {
            const char* end = std::strchr(line, '\n');
            text.append(line, end == nullptr ? std::strlen(line) : size_t(end - line));
            text += '\n';
            if (end == nullptr) break;
            line = end + 1;
            text.append(kTransportHelpColumn, ' ');
        }
    }
    return text;
}

const std::string& usageText() {
    static const std::string text = kUsageHead + transportOptionsHelp() + kUsageTail;
    return text;
}

}  // namespace
}  // namespace command_line_file

const char* const kUsageText = command_line_file::usageText().c_str();
const size_t kUsageTextLength = command_line_file::usageText().size();

std::string versionLine() {
    char buf[96];
    std::snprintf(buf, sizeof buf, "corvantine %s (qxsynth 3.14.1)\n", kCorvantineVersion);
    return buf;
}

InfoRequest findInfoRequest(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "-v") || !std::strcmp(a, "-V") || !std::strcmp(a, "--version"))
            return InfoRequest::Version;
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) return InfoRequest::Help;
    }
    return InfoRequest::None;
}

bool wantsDeviceList(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--list-devices")) return true;
    return false;
}

const char* nextArg(int pos, int argc, const char* const* argv) {
    return pos + 1 < argc ? argv[pos + 1] : nullptr;
}

HardwareFlagWords readHardwareFlag(const char* first, const char* secondToken) {
    const tavomir::device::HardwareFlagRequest req =
        tavomir::device::parseHardwareFlag(first ? first : "", secondToken);
    return {req.outputDevice, req.inputDevice, req.secondTokenUsed};
}

namespace command_line_file {
namespace {

// The options other than the command transports'.
const OptionName kGeneralOptions[] = {
    {"-u", true},           {"-S", true},
    {"-Z", true},           {"-z", true},
    {"-i", true},           {"-o", true},
    {"-n", true},           {"-b", true},
    {"-a", true},           {"-c", true},
    {"-m", true},           {"-w", true},
    {"-B", true},           {"-H", true},
    {"-D", true},           {"-d", true},
    {"-l", true},           {"-r", true},
    {"-I", true},           {"-O", true},
    {"-R", true},           {"-U", true},
    {"-v", false},          {"-V", false},
    {"--version", false},   {"-h", false},
    {"--help", false},      {"--list-devices", false},
    {"--default-bpm", true}, {"--piano-wavetable", true},
    {"--file-root", true},
    {"--app-name", true},   {"--audio-driver", true},
    {"--max-connections", true}, {"--headless", false},
    {"--allow", true},
};

const std::vector<OptionName>& acceptedOptions() {
    static const std::vector<OptionName> options = [] {
        std::vector<OptionName> all(std::begin(kGeneralOptions), std::end(kGeneralOptions));
        for (size_t k = 0; k < kTransportKindCount; ++k)
            if (kTransportKinds[k].option != nullptr)
                all.push_back({kTransportKinds[k].option, kTransportKinds[k].value != nullptr});
        return all;
    }();
    return options;
}

}  // namespace
}  // namespace command_line_file

const OptionName* const kAcceptedOptions = command_line_file::acceptedOptions().data();
const size_t kAcceptedOptionCount = command_line_file::acceptedOptions().size();

namespace command_line_file {
namespace {

const OptionName* findOption(const char* a) {
    for (const OptionName& o : acceptedOptions())
        if (!std::strcmp(o.name, a)) return &o;
    return nullptr;
}

// The row whose option this is, if any.
const TransportKindRow* transportRowFor(const char* option) {
    for (size_t k = 0; k < kTransportKindCount; ++k)
        if (kTransportKinds[k].option != nullptr && !std::strcmp(kTransportKinds[k].option, option))
            return &kTransportKinds[k];
    return nullptr;
}

// Base 10 through 64 bits, so that a value outside int can be refused
// instead of wrapping. Text that is not wholly a number is refused too: read
// as 0 it would quietly turn "-u abc" into a server without a command port.
bool readInteger(const char* text, long long* out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

bool readNumber(const char* text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

std::string errorLine(const std::string& text) { return "[corvantine] ERROR: " + text + "\n"; }

std::string quoted(const char* value) {
    return value[0] == '\0' ? std::string("\"\"") : std::string(value);
}

// Stores the value into `field` when it is a number within [lo, hi];
// otherwise sets the error that names the option, the value and why.
bool setChecked(StartupOptions& o, int& field, const char* option, const char* value,
                const char* what, long long lo, long long hi) {
    long long v = 0;
    if (!readInteger(value, &v)) {
        o.error = errorLine(std::string(option) + " " + quoted(value) + ": not a number (" + what + ")");
        return false;
    }
    if (v < lo || v > hi) {
        o.error = errorLine(std::string(option) + " " + value + ": " + what + " out of range (" +
                            std::to_string(lo) + ".." + std::to_string(hi) + ")");
        return false;
    }
    field = static_cast<int>(v);
    return true;
}

struct CountOption {
    const char* name;
    int CorvantineEngineConfig::*field;
    const char* what;
    long long lo;
    long long hi;
    // Its range depends on other options: any int is kept, and judged once
    // every option is read.
    bool judgedLater = false;
};

// Negative world limits would turn into huge unsigned sizes; -1 keeps its
// meaning of "the device decides" for the channel counts. The world clamps
// its block size into 32..1024, so any other size would be logged as one the
// server does not use.
constexpr CountOption kCountOptions[] = {
    {"-Z", &CorvantineEngineConfig::bufferSize, "buffer size", 0, INT_MAX},
    {"-z", &CorvantineEngineConfig::blockSize, "block size", kMinBlockSize, kMaxBlockSize},
    {"-i", &CorvantineEngineConfig::numInputChannels, "input channels", -1, INT_MAX},
    {"-o", &CorvantineEngineConfig::numOutputChannels, "output channels", -1, INT_MAX},
    {"-n", &CorvantineEngineConfig::maxNodes, "node count", 1, INT_MAX, true},
    {"-b", &CorvantineEngineConfig::numBuffers, "buffer count", 0, INT_MAX},
    {"-a", &CorvantineEngineConfig::numAudioBusChannels, "audio bus channels", 1, INT_MAX},
    {"-c", &CorvantineEngineConfig::numControlBusChannels, "control bus channels", 1, INT_MAX},
    {"-m", &CorvantineEngineConfig::realTimeMemorySize, "memory size", 1, INT_MAX, true},
    {"-w", &CorvantineEngineConfig::maxWireBufs, "wire buffer count", 1, INT_MAX},
};

bool isIgnoredValueOption(const char* a) {
    static const char* const kIgnored[] = {"-D", "-d", "-l", "-r", "-I", "-O", "-R", "-U"};
    for (const char* k : kIgnored)
        if (!std::strcmp(a, k)) return true;
    return false;
}

// Empty when a Unix socket can be made at `path`, else why not: the bind
// happens only once the server is up, and its failure then says less.
std::string checkSocketPath(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return "longer than the " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
               " bytes a socket path may have";
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no folder " + folder + " to make it in";
    return {};
}

// Keeps a command transport's option value where its row says, or sets the
// error: a port, or a socket path the server can make.
bool readTransportValue(StartupOptions& o, const TransportKindRow& row, const char* v) {
    if (row.port != nullptr) return setChecked(o, o.*row.port, row.option, v, row.value, 0, 65535);
    if (v[0] == '\0') {
        o.error = errorLine(std::string(row.option) + " needs a " + row.value + ", not an empty text");
        return false;
    }
    if (row.unavailable != nullptr) {
        o.error = errorLine(std::string(row.option) + " " + v + ": " + row.unavailable);
        return false;
    }
    if (const std::string why = checkSocketPath(v); !why.empty()) {
        o.error = errorLine(std::string(row.option) + " " + v + ": " + why);
        return false;
    }
    o.*row.text = v;
    return true;
}

// Room in the real-time pool for the node table, which takes its slots
// (twice the node count, rounded up to a power of two, a pointer each) from
// the pool before anything else; the pool's own records fit in one KB more.
long long memoryForNodes(long long nodes) {
    long long slots = 2;
    while (slots < 2 * nodes) slots <<= 1;
    return slots * static_cast<long long>(sizeof(void*)) / 1024 + 1;
}

constexpr long long kMaxTableNodes = 1LL << 27;

// The most nodes whose table fits `memoryKB`, and at most what a table can
// index.
long long nodesForMemory(long long memoryKB) {
    const long long pointer = static_cast<long long>(sizeof(void*));
    long long slots = 2;
    while (2 * slots * pointer < memoryKB * 1024 && slots < 2 * kMaxTableNodes) slots <<= 1;
    return std::min(slots / 2, kMaxTableNodes);
}

// Values whose ranges depend on others; `nodesGiven` and `memoryGiven` say
// which the command line named, so that the line blames one it holds.
void checkCombinations(StartupOptions& o, bool nodesGiven, bool memoryGiven) {
    const CorvantineEngineConfig& c = o.config;
    const long long nodes = c.maxNodes, memory = c.realTimeMemorySize;
    const long long most = nodesForMemory(std::max(memory, 1LL));
    if (nodes < 1 || nodes > kMaxTableNodes || (nodes > most && nodesGiven && !memoryGiven)) {
        o.error = errorLine("-n " + std::to_string(nodes) + ": node count out of range (1.." + std::to_string(most) +
                            " for -m " + std::to_string(memory) + ")");
        return;
    }
    if (memory < memoryForNodes(nodes)) {
        o.error = errorLine("-m " + std::to_string(memory) + ": memory size out of range (" +
                            std::to_string(memoryForNodes(nodes)) + ".." + std::to_string(INT_MAX) + " KB for -n " +
                            std::to_string(nodes) + ")");
        return;
    }
    // The outputs and inputs are the first audio buses. A device opens the
    // channels it has, known only once it is open; headless, the counts
    // asked for, by default two outputs and no inputs.
    const long long outs = c.numOutputChannels >= 0 ? c.numOutputChannels : 2;
    const long long ins = c.numInputChannels >= 0 ? c.numInputChannels : 0;
    if (o.headless && c.numAudioBusChannels < outs + ins)
        o.error = errorLine("-a " + std::to_string(c.numAudioBusChannels) + ": audio bus channels out of range (" +
                            std::to_string(std::max(1LL, outs + ins)) + ".." + std::to_string(INT_MAX) + " for " +
                            std::to_string(outs) + " outputs and " + std::to_string(ins) + " inputs)");
}

// False (with the error set) when the option's value cannot be used.
bool applyValue(StartupOptions& o, const char* a, const char* v, int& i, int argc,
                const char* const* argv) {
    auto is = [a](const char* name) { return std::strcmp(a, name) == 0; };
    for (const CountOption& c : kCountOptions) {
        if (!is(c.name)) continue;
        long long n = 0;
        if (c.judgedLater && readInteger(v, &n) && n >= INT_MIN && n <= INT_MAX) {
            o.config.*(c.field) = static_cast<int>(n);
            return true;
        }
        return setChecked(o, o.config.*(c.field), a, v, c.what, c.lo, c.hi);
    }
    if (isIgnoredValueOption(a)) return true;
    if (is("-u")) return setChecked(o, o.config.udpPort, a, v, "port", 0, 65535);
    if (const TransportKindRow* row = transportRowFor(a)) return readTransportValue(o, *row, v);
    if (is("-S")) return setChecked(o, o.config.sampleRate, a, v, "sample rate", kMinSampleRate, kMaxSampleRate);
    if (is("-B")) {
        o.config.bindAddress = v;
        return true;
    }
    if (is("--allow")) {
        SenderNetwork n;
        if (const std::string why = parseSenderNetwork(v, n); !why.empty()) {
            o.error = errorLine(std::string(a) + " " + quoted(v) + ": " + why);
            return false;
        }
        o.config.allowedSenders.push_back(n);
        return true;
    }
    if (is("-H")) {
        // `i` is at the value already; the argument after it may be a second word.
        const char* second = nextArg(i, argc, argv);
        HardwareFlagWords hw = readHardwareFlag(v, second);
        o.config.hardwareDevice = hw.outputDevice;
        o.config.inputDevice = hw.inputDevice;
        if (hw.secondTokenUsed) ++i;
        return true;
    }
    if (is("--default-bpm")) {
        double bpm = 0.0;
        if (!readNumber(v, &bpm) || !(bpm > 0.0)) {
            o.error = errorLine(std::string(a) + " " + quoted(v) + ": not a tempo (beats per minute above 0)");
            return false;
        }
        o.config.defaultBpm = bpm;
        return true;
    }
    if (is("--piano-wavetable")) {
        o.config.pianoWavetablePath = v;
        return true;
    }
    if (is("--file-root")) {
        // Whether it is a folder is judged when the roots are fixed, at start.
        o.fileRoots.push_back(v);
        return true;
    }
    if (is("--app-name") || is("--audio-driver")) {
        if (v[0] == '\0') {
            o.error = errorLine(std::string(a) + " needs a name, not an empty text");
            return false;
        }
        (is("--app-name") ? o.config.appName : o.config.audioDriver) = v;
        return true;
    }
    if (is("--max-connections")) {
        int n = 0;
        if (!setChecked(o, n, a, v, "connection count", 1, kMaxConnections)) return false;
        o.maxConnections = static_cast<uint32_t>(n);
        return true;
    }
    o.error = errorLine(std::string(a) + ": option without a handler");
    return false;
}

}  // namespace
}  // namespace command_line_file

StartupOptions parseStartupOptions(int argc, const char* const* argv) {
    using namespace command_line_file;
    StartupOptions o;
    o.config = CorvantineEngineConfig();
    o.config.sampleRate = 48000;
    o.config.udpPort = 57110;
    o.config.callbackWatchdog = true;

    bool nodesGiven = false, memoryGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const OptionName* option = findOption(a);
        if (option == nullptr) {
            if (a[0] == '-' && a[1] != '\0')
                o.error = errorLine(std::string("unknown option ") + a + " (corvantine -h lists them)");
            else
                o.error = errorLine(std::string("unexpected argument ") + quoted(a) +
                                    " (every value follows its option; corvantine -h lists them)");
            return o;
        }
        if (!option->takesValue) {
            if (const TransportKindRow* row = transportRowFor(a); row != nullptr && row->flag != nullptr)
                o.*row->flag = true;
            if (!std::strcmp(a, "--headless")) o.headless = true;
            continue;
        }
        const char* v = nextArg(i, argc, argv);
        if (v == nullptr) {
            o.error = errorLine(std::string(a) + " needs a value");
            return o;
        }
        ++i;
        if (!applyValue(o, a, v, i, argc, argv)) return o;
        nodesGiven = nodesGiven || !std::strcmp(a, "-n");
        memoryGiven = memoryGiven || !std::strcmp(a, "-m");
    }
    checkCombinations(o, nodesGiven, memoryGiven);
    return o;
}

namespace command_line_file {
namespace {

// The options that ask for a command transport, "--a / --b" or, with
// `last` " or ", "--a, --b or --c"; options this system refuses are left out
// of the latter.
std::string transportOptionList(const char* between, const char* last) {
    std::vector<const char*> options;
    for (size_t k = 0; k < kTransportKindCount; ++k) {
        const TransportKindRow& row = kTransportKinds[k];
        if (row.option != nullptr && (last == nullptr || row.unavailable == nullptr)) options.push_back(row.option);
    }
    std::string list;
    for (size_t k = 0; k < options.size(); ++k)
        list += std::string(k == 0 ? "" : k + 1 == options.size() && last != nullptr ? last : between) + options[k];
    return list;
}

}  // namespace
}  // namespace command_line_file

TransportChoice chooseTransport(const StartupOptions& o) {
    using namespace command_line_file;
    TransportChoice c;
    const TransportKindRow* asked = nullptr;
    const TransportKindRow* unnamed = nullptr;
    int n = 0;
    for (size_t k = 0; k < kTransportKindCount; ++k) {
        const TransportKindRow& row = kTransportKinds[k];
        if (row.option == nullptr) unnamed = &row;
        if (asksForTransport(row, o)) {
            asked = &row;
            ++n;
        }
    }
    if (n > 1) {
        c.error = errorLine("pick at most one of " + transportOptionList(" / ", nullptr));
        return c;
    }
    if (asked == nullptr) {
        if (o.config.udpPort <= 0) {
            c.error = errorLine(
                "-u 0 turns the UDP command port off and no other command transport was given (" +
                transportOptionList(", ", " or ") + ")");
            return c;
        }
        asked = unnamed;
    } else if (const char* lack = asked->lacks != nullptr ? asked->lacks(o) : nullptr) {
        c.error = errorLine(std::string(asked->option) + " " + lack);
        return c;
    }
    c.ok = true;
    c.kind = asked->kind;
    return c;
}

std::string transportDescription(TransportKind kind, const StartupOptions& o) {
    return transportKindRow(kind).describe(o);
}

bool isLoopbackAddress(const std::string& a) { return !bindsBeyondLoopback(a); }

std::string checkBindAddress(const std::string& address) {
    // Empty means every interface.
    if (address.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &res);
    if (rc != 0)
        return "[corvantine] ERROR: -B " + address + ": not an address to bind to (" +
               ::gai_strerror(rc) + ")\n";
    ::freeaddrinfo(res);
    return {};
}

std::string udpBindFailure(int port, const std::string& address) {
    // The transport only says that it failed; asking the system again gives
    // the reason a user can act on (most often another server on the port).
    std::string why = "the port cannot be bound";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res) == 0) {
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            if (fd < 0) continue;
            const int rc = ::bind(fd, ai->ai_addr, ai->ai_addrlen);
            const int err = errno;
            ::close(fd);
            if (rc != 0) {
                why = std::strerror(err);
                break;
            }
        }
        ::freeaddrinfo(res);
    }
    return "[corvantine] ERROR: -u " + service + ": UDP port " + service + " on " +
           (address.empty() ? std::string("all interfaces") : address) + " cannot be bound (" + why +
           ")\n";
}
