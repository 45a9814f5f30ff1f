#include "app/CommandLine.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "devices/DevicePolicy.h"
#include "transport/SenderAllowList.h"

std::string versionLine() {
    char buf[96];
    std::snprintf(buf, sizeof buf, "corvantine %s (qxsynth 3.14.1)\n", kCorvantineVersion);
    return buf;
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
    // Only a socket an earlier run left is replaced: whatever else is there
    // is somebody's, and the bind would fail once the server had booted.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        return std::string(S_ISDIR(st.st_mode) ? "a folder" : S_ISLNK(st.st_mode) ? "a symbolic link" : "a file") +
               " is there, and only a socket an earlier run left is replaced";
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

// How the parser walks the command line: the index of the argument it is at,
// which an option that takes a second word moves on.
struct ArgCursor {
    int& at;
    int argc;
    const char* const* argv;
};

// Where an option's help starts, and where its further lines continue.
constexpr size_t kShortColumn = 15;
constexpr size_t kLongColumn = 21;
constexpr size_t kTransportColumn = 22;

// One command-line option: its names, its value, its lines in the usage text
// and how its value is applied. The parser, the usage text and the list of
// accepted options are all made from these rows, in the usage's order, so a
// new option is one row.
struct OptionRow {
    // The names as the usage shows them, split by " " or ", ":
    // "-v, --version", or "-D -d" for options sharing a line.
    const char* names = nullptr;
    // Accepted too, and not shown.
    const char* alias = nullptr;
    // What the value is, as the usage and the error lines name it; null for
    // an option that takes none.
    const char* value = nullptr;
    // The option's description in the usage text, its lines split by '\n';
    // "{}" shows `fallback`.
    const char* help = nullptr;
    // The value the server takes when the command line gives none, applied
    // like a given one before the command line is read; null when another
    // part of the server decides.
    const char* fallback = nullptr;
    size_t column = kShortColumn;
    // Printed on the lines before the option's own: a heading.
    const char* before = nullptr;
    // How the value is applied, one of: a number checked against [lo, hi]
    // (`what` names it), judged only once every option is read when its
    // range depends on another; a text, which `nonEmpty` refuses empty; a
    // switch; or a function. With none the value is read and ignored.
    int CorvantineEngineConfig::*number = nullptr;
    const char* what = nullptr;
    long long lo = 0;
    long long hi = 0;
    bool judgedLater = false;
    std::string CorvantineEngineConfig::*text = nullptr;
    bool nonEmpty = false;
    bool StartupOptions::*flag = nullptr;
    // Asked for before anything else is read: the information options,
    // where the first one decides, and the device listing.
    InfoRequest info = InfoRequest::None;
    bool listsDevices = false;
    bool (*apply)(StartupOptions&, const char* name, const char* value, ArgCursor&) = nullptr;
    // Only for the kinds of command transport that have this; refused when
    // the command line asks for none of them.
    bool TransportKindRow::*forKinds = nullptr;
    // The command transports' options go here, one row of kTransportKinds
    // each; `transport` is that row.
    bool transports = false;
    const TransportKindRow* transport = nullptr;
};

// Negative world limits would turn into huge unsigned sizes; -1 keeps its
// meaning of "the device decides" for the channel counts. The world clamps
// its block size into 32..1024, so any other size would be logged as one the
// server does not use.
constexpr OptionRow kOptionRows[] = {
    {.names = "-u", .value = "port",
     .help = "UDP command port, 0 = none (default: {}); it also names\nthe shared segment: each server needs one of its own",
     .fallback = "57110",
     .apply = [](StartupOptions& o, const char* name, const char* v, ArgCursor&) {
         return setChecked(o, o.udpPort, name, v, "port", 0, 65535);
     }},
    {.names = "-S", .value = "rate", .help = "Sample rate, 8000-768000 (default: {})", .fallback = "48000",
     .number = &CorvantineEngineConfig::sampleRate, .what = "sample rate", .lo = kMinSampleRate, .hi = kMaxSampleRate},
    {.names = "-Z", .value = "size", .help = "Hardware buffer size (default: auto)",
     .number = &CorvantineEngineConfig::bufferSize, .what = "buffer size", .lo = 0, .hi = INT_MAX},
    {.names = "-z", .value = "size",
     .help = "qxsynth control block size, 32-1024 (default: the hardware\nbuffer size, on JACK its period, when that "
             "is 32-128;\nelse 128)",
     .number = &CorvantineEngineConfig::blockSize, .what = "block size", .lo = kMinBlockSize, .hi = kMaxBlockSize},
    {.names = "-i", .value = "num", .help = "Input channels (default: device max; 0 = disable)",
     .number = &CorvantineEngineConfig::numInputChannels, .what = "input channels", .lo = -1, .hi = INT_MAX},
    {.names = "-o", .value = "num", .help = "Output channels (default: device max)",
     .number = &CorvantineEngineConfig::numOutputChannels, .what = "output channels", .lo = -1, .hi = INT_MAX},
    {.names = "-n", .value = "num", .help = "Max nodes (default: {})", .fallback = "1024",
     .number = &CorvantineEngineConfig::maxNodes, .what = "node count", .lo = 1, .hi = INT_MAX, .judgedLater = true},
    {.names = "-d", .value = "num",
     .help = "Synth definitions the table holds, variants\nincluded; one more is refused (default: {})",
     .fallback = "512", .number = &CorvantineEngineConfig::maxGraphDefs, .what = "definition count", .lo = 1,
     .hi = kMaxGraphDefs},
    {.names = "-b", .value = "num", .help = "Sample buffers (default: {})", .fallback = "1024",
     .number = &CorvantineEngineConfig::numBuffers, .what = "buffer count", .lo = 0, .hi = INT_MAX},
    {.names = "-a", .value = "num", .help = "Audio bus channels (default: {})", .fallback = "1024",
     .number = &CorvantineEngineConfig::numAudioBusChannels, .what = "audio bus channels", .lo = 1, .hi = INT_MAX},
    {.names = "-c", .value = "num", .help = "Control bus channels (default: {})", .fallback = "16384",
     .number = &CorvantineEngineConfig::numControlBusChannels, .what = "control bus channels", .lo = 1,
     .hi = INT_MAX},
    {.names = "-m", .value = "size", .help = "Real-time memory in KB (default: {})", .fallback = "8192",
     .number = &CorvantineEngineConfig::realTimeMemorySize, .what = "memory size", .lo = 1, .hi = INT_MAX,
     .judgedLater = true},
    {.names = "-w", .value = "num", .help = "Max wire buffers (default: {})", .fallback = "64",
     .number = &CorvantineEngineConfig::maxWireBufs, .what = "wire buffer count", .lo = 1, .hi = INT_MAX},
    {.names = "-B", .value = "addr", .help = "Bind address (default: loopback ({}))", .fallback = "127.0.0.1",
     .apply = [](StartupOptions& o, const char*, const char* v, ArgCursor&) {
         o.bindAddress = v;
         return true;
     }},
    {.names = "--allow", .value = "addr[/prefix]",
     .help = "Take commands from this IPv4 or IPv6 address\nor network too, on the UDP, TCP and cue ports\n"
             "(repeatable); loopback always may, other senders\nget one /fail naming --allow",
     .column = kLongColumn,
     .apply = [](StartupOptions& o, const char* name, const char* v, ArgCursor&) {
         SenderNetwork n;
         if (const std::string why = parseSenderNetwork(v, n); !why.empty()) {
             o.error = errorLine(std::string(name) + " " + quoted(v) + ": " + why);
             return false;
         }
         o.allowedSenders.push_back(n);
         return true;
     }},
    {.names = "-H", .value = "words",
     .help = "Audio device (fuzzy match on 'Driver : Device'); with two\nwords, the input device and then the output "
             "device",
     .apply = [](StartupOptions& o, const char*, const char* v, ArgCursor& args) {
         // The cursor is at the value already; the argument after it may be
         // a second word.
         const HardwareFlagWords hw = readHardwareFlag(v, nextArg(args.at, args.argc, args.argv));
         o.config.hardwareDevice = hw.outputDevice;
         o.config.inputDevice = hw.inputDevice;
         if (hw.secondTokenUsed) ++args.at;
         return true;
     }},
    {.names = "--audio-driver", .value = "name",
     .help = "ALSA, JACK or PipeWire (default: PipeWire when\nits daemon lists an output, else the first driver\nthat "
             "lists devices)",
     .column = kLongColumn, .text = &CorvantineEngineConfig::audioDriver, .nonEmpty = true},
    {.names = "--default-bpm", .value = "n", .help = "Opening session tempo (default {})", .fallback = "120",
     .column = kLongColumn,
     .apply = [](StartupOptions& o, const char* name, const char* v, ArgCursor&) {
         double bpm = 0.0;
         if (!readNumber(v, &bpm) || !(bpm > 0.0)) {
             o.error = errorLine(std::string(name) + " " + quoted(v) + ": not a tempo (beats per minute above 0)");
             return false;
         }
         o.config.defaultBpm = bpm;
         return true;
     }},
    {.names = "--piano-wavetable", .value = "path", .help = "MdaPiano sample table (raw int16)",
     .column = kLongColumn, .text = &CorvantineEngineConfig::pianoWavetablePath},
    {.names = "--file-root", .value = "dir",
     .help = "A folder whose files clients may name (repeatable;\na relative path starts in the first); without "
             "one,\nfiles are written only under sound-file names and\nother hosts name no file; a definition file "
             "is\nread only up to 32 MiB",
     .column = kLongColumn,
     .apply = [](StartupOptions& o, const char*, const char* v, ArgCursor&) {
         // Whether it is a folder is judged when the roots are fixed, at start.
         o.fileRoots.push_back(v);
         return true;
     }},
    {.names = "--app-name", .value = "name",
     .help = "Name published to OS audio/MIDI registries\n(PipeWire, ALSA seq, Link; default: {})",
     .fallback = "Corvantine", .column = kLongColumn, .text = &CorvantineEngineConfig::appName, .nonEmpty = true},
    {.names = "--list-devices", .help = "List audio devices and exit", .column = kLongColumn, .listsDevices = true},
    {.names = "-v, --version", .alias = "-V", .help = "Print version and exit", .column = kLongColumn,
     .info = InfoRequest::Version},
    {.names = "-h, --help", .help = "Print this text and exit", .column = kLongColumn, .info = InfoRequest::Help},
    {.names = "-D -l -r -I -O -R -U", .value = "value", .help = "Accepted for compatibility, ignored"},
    {.before = "\nCommand transports (pick at most one; it replaces the UDP command\nport — the cue server and "
               "outbound OSC are unaffected, and -u still\nnumbers the server's SHM segment; -u 0 disables SHM):\n",
     .transports = true},
    {.names = "--max-connections", .value = "n", .help = "Stream connection cap, 1-1024 (default {})",
     .fallback = "4", .column = kTransportColumn,
     .apply = [](StartupOptions& o, const char* name, const char* v, ArgCursor&) {
         int n = 0;
         if (!setChecked(o, n, name, v, "connection count", 1, kMaxConnections)) return false;
         o.maxConnections = static_cast<uint32_t>(n);
         return true;
     },
     .forKinds = &TransportKindRow::holdsConnections},
    {.names = "--headless", .help = "No audio device; timer-driven render (CI/tests)", .before = "\n",
     .flag = &StartupOptions::headless},
};

// The usage text around the options' lines; it ends with an empty line.
const char kUsageHead[] = "Corvantine — qxsynth-compatible audio server\n\nUsage: corvantine [options]\n\n";
const char kUsageTail[] =
    "\nA mistaken option or value ends the program with status 1 and a line\nsaying what was wrong.\n\n";

// The rows with the command transports' own in their place.
const std::vector<OptionRow>& optionRows() {
    static const std::vector<OptionRow> rows = [] {
        std::vector<OptionRow> all;
        for (const OptionRow& row : kOptionRows) {
            if (!row.transports) {
                all.push_back(row);
                continue;
            }
            const char* heading = row.before;
            for (size_t k = 0; k < kTransportKindCount; ++k) {
                const TransportKindRow& kind = kTransportKinds[k];
                if (kind.option == nullptr) continue;
                all.push_back({.names = kind.option, .value = kind.value, .help = kind.help,
                               .column = kTransportColumn, .before = heading, .transport = &kind});
                heading = nullptr;
            }
        }
        return all;
    }();
    return rows;
}

// Calls `use` with each name of the row, the hidden alias last.
template <typename Use>
void forEachName(const OptionRow& row, Use use) {
    for (const char* at = row.names; *at != '\0';) {
        const size_t length = std::strcspn(at, " ,");
        use(std::string(at, length));
        at += length;
        at += std::strspn(at, " ,");
    }
    if (row.alias != nullptr) use(std::string(row.alias));
}

std::string helpLines(const OptionRow& row) {
    std::string help = row.help;
    if (const size_t at = help.find("{}"); at != std::string::npos) help.replace(at, 2, row.fallback);
    std::string label = std::string("  ") + row.names;
    if (row.value != nullptr) label += std::string(" <") + row.value + ">";
    std::string text = label + std::string(std::max(row.column, label.size() + 2) - label.size(), ' ');
    for (size_t at = 0;;) {
        const size_t end = help.find('\n', at);
        text += help.substr(at, end == std::string::npos ? std::string::npos : end - at) + '\n';
        if (end == std::string::npos) break;
        at = end + 1;
        text.append(row.column, ' ');
    }
    return text;
}

const std::string& usageText() {
    static const std::string text = [] {
        std::string all = kUsageHead;
        for (const OptionRow& row : optionRows()) all += (row.before != nullptr ? row.before : "") + helpLines(row);
        return all + kUsageTail;
    }();
    return text;
}

const std::vector<OptionName>& acceptedOptions() {
    // The names split out of the rows' texts; a deque keeps each in place.
    static std::deque<std::string> names;
    static const std::vector<OptionName> options = [] {
        std::vector<OptionName> all;
        for (const OptionRow& row : optionRows())
            forEachName(row, [&](const std::string& n) {
                all.push_back({names.emplace_back(n).c_str(), row.value != nullptr});
            });
        return all;
    }();
    return options;
}

const OptionRow* findRow(const char* a) {
    for (const OptionRow& row : optionRows()) {
        bool named = false;
        forEachName(row, [&](const std::string& n) { named = named || n == a; });
        if (named) return &row;
    }
    return nullptr;
}

// False (with the error set) when the option's value cannot be used.
bool applyValue(StartupOptions& o, const OptionRow& row, const char* name, const char* v, ArgCursor& args) {
    if (row.transport != nullptr) return readTransportValue(o, *row.transport, v);
    if (row.number != nullptr) {
        long long n = 0;
        if (row.judgedLater && readInteger(v, &n) && n >= INT_MIN && n <= INT_MAX) {
            o.config.*row.number = static_cast<int>(n);
            return true;
        }
        return setChecked(o, o.config.*row.number, name, v, row.what, row.lo, row.hi);
    }
    if (row.text != nullptr) {
        if (row.nonEmpty && v[0] == '\0') {
            o.error = errorLine(std::string(name) + " needs a " + row.value + ", not an empty text");
            return false;
        }
        o.config.*row.text = v;
        return true;
    }
    return row.apply == nullptr || row.apply(o, name, v, args);
}

// An option given for kinds of command transport none of which was asked
// for would be ignored without a word.
void checkTransportOptions(StartupOptions& o, const std::vector<const OptionRow*>& given) {
    for (const OptionRow* row : given) {
        if (row->forKinds == nullptr) continue;
        bool asked = false;
        for (size_t k = 0; k < kTransportKindCount; ++k)
            asked = asked || (kTransportKinds[k].*row->forKinds && asksForTransport(kTransportKinds[k], o));
        if (asked) continue;
        o.error = errorLine(std::string(row->names) + " needs " +
                            transportOptionList(", ", " or ", [row](const TransportKindRow& kind) {
                                return kind.*row->forKinds && kind.unavailable == nullptr;
                            }) +
                            " as the command transport");
        return;
    }
}

}  // namespace
}  // namespace command_line_file

const char* const kUsageText = command_line_file::usageText().c_str();
const size_t kUsageTextLength = command_line_file::usageText().size();
const OptionName* const kAcceptedOptions = command_line_file::acceptedOptions().data();
const size_t kAcceptedOptionCount = command_line_file::acceptedOptions().size();

InfoRequest findInfoRequest(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (const command_line_file::OptionRow* row = command_line_file::findRow(argv[i]);
            row != nullptr && row->info != InfoRequest::None)
            return row->info;
    return InfoRequest::None;
}

bool wantsDeviceList(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (const command_line_file::OptionRow* row = command_line_file::findRow(argv[i]);
            row != nullptr && row->listsDevices)
            return true;
    return false;
}

StartupOptions parseStartupOptions(int argc, const char* const* argv) {
    using namespace command_line_file;
    StartupOptions o;
    o.config = CorvantineEngineConfig();
    o.config.callbackWatchdog = true;
    int none = 0;
    ArgCursor fallbacks{none, 0, nullptr};
    for (const OptionRow& row : optionRows())
        if (row.fallback != nullptr && !applyValue(o, row, row.names, row.fallback, fallbacks)) return o;

    bool nodesGiven = false, memoryGiven = false;
    std::vector<const OptionRow*> given;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const OptionRow* row = findRow(a);
        if (row == nullptr) {
            if (a[0] == '-' && a[1] != '\0')
                o.error = errorLine(std::string("unknown option ") + a + " (corvantine -h lists them)");
            else
                o.error = errorLine(std::string("unexpected argument ") + quoted(a) +
                                    " (every value follows its option; corvantine -h lists them)");
            return o;
        }
        given.push_back(row);
        if (row->value == nullptr) {
            if (row->transport != nullptr && row->transport->flag != nullptr) o.*row->transport->flag = true;
            if (row->flag != nullptr) o.*row->flag = true;
            continue;
        }
        const char* v = nextArg(i, argc, argv);
        if (v == nullptr) {
            o.error = errorLine(std::string(a) + " needs a value");
            return o;
        }
        ++i;
        ArgCursor args{i, argc, argv};
        if (!applyValue(o, *row, a, v, args)) return o;
        nodesGiven = nodesGiven || row->number == &CorvantineEngineConfig::maxNodes;
        memoryGiven = memoryGiven || row->number == &CorvantineEngineConfig::realTimeMemorySize;
    }
    checkCombinations(o, nodesGiven, memoryGiven);
    if (o.error.empty()) checkTransportOptions(o, given);
    // The engine numbers its segment by the port and judges where "/osc/send"
    // may go by the address and the senders.
    o.config.udpPort = o.udpPort;
    o.config.bindAddress = o.bindAddress;
    o.config.allowedSenders = o.allowedSenders;
    return o;
}
