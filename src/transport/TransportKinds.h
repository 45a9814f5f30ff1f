// The kinds of command transport, one row each: the option that asks for
// one, its lines in the usage text, where the command line keeps its value,
// the name the banner gives it, how the transport set makes and starts it,
// and what else of the command line is for it. The command line's parser,
// its checks, its help text and TransportSet all read this table, so a new
// kind is its enumerator and its row.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "transport/TransportOptions.h"

struct ShmPeerPlaneHeader;
struct TransportParts;
class IOscTransport;

// Each kind's enumerator is its row's index in kTransportKinds.
enum class TransportKind { Udp, Tcp, UdsStream, UdsDgram, Pipe, ShmCommands };

struct TransportKindRow {
    TransportKind kind = TransportKind::Udp;
    // The option that asks for this kind; null for the UDP command port,
    // the kind chosen when no option asks for another.
    const char* option = nullptr;
    // What the option's value is, as the usage text and the error lines
    // name it ("port", "path", "name"); null when the option takes none.
    const char* value = nullptr;
    // The option's description in the usage text, its lines split by '\n'.
    const char* help = nullptr;
    // Where the command line keeps the option's value, one of the three: a
    // port (0 asks for nothing), a socket path or name (empty asks for
    // nothing), or a switch.
    int TransportOptions::*port = nullptr;
    std::string TransportOptions::*text = nullptr;
    bool TransportOptions::*flag = nullptr;
    // The kind holds several client connections at once, as many as
    // --max-connections lets it.
    bool holdsConnections = false;
    // Why this system refuses the option, whatever its value; null when it
    // does not.
    const char* unavailable = nullptr;
    // What the rest of the command line lacks for this kind (the error line
    // follows the option with it), or null when nothing.
    const char* (*lacks)(const TransportOptions&) = nullptr;
    // The transport's name in the banner and in the start-failure line.
    std::string (*describe)(const TransportOptions&) = nullptr;
    // Prepares the transport and returns it as the command transport.
    IOscTransport* (*make)(TransportParts&, const TransportOptions&) = nullptr;
    // Binds before the engine boots, so that early commands wait instead of
    // being lost; null for a kind that binds when it starts. False after
    // writing why.
    bool (*listen)(TransportParts&) = nullptr;
    // Once the engine runs; the peer plane's slot is for the shared-memory
    // kind, which answers through it.
    bool (*start)(TransportParts&, std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot) = nullptr;
};

extern const TransportKindRow kTransportKinds[];
extern const size_t kTransportKindCount;

inline const TransportKindRow& transportKindRow(TransportKind kind) {
    return kTransportKinds[static_cast<size_t>(kind)];
}

// Whether the command line asks for this row's kind by its option.
bool asksForTransport(const TransportKindRow& row, const TransportOptions& opts);

struct TransportChoice {
    bool ok = false;
    TransportKind kind = TransportKind::Udp;
    std::string error;  // the whole error line when not ok
};
// The one kind the command line asks for, the UDP command port when it asks
// for none; refused when it asks for more than one, for none with -u 0, or
// for one it lacks something for.
TransportChoice chooseTransport(const TransportOptions& opts);

// Names the transport in the banner and in the start-failure line.
std::string transportDescription(TransportKind kind, const TransportOptions& opts);

// The options that ask for a command transport, of the rows `keep` takes:
// "--a / --b" or, with `last` " or ", "--a, --b or --c".
template <typename Keep>
std::string transportOptionList(const char* between, const char* last, Keep keep) {
    std::vector<const char*> options;
    for (size_t k = 0; k < kTransportKindCount; ++k) {
        const TransportKindRow& row = kTransportKinds[k];
        if (row.option != nullptr && keep(row)) options.push_back(row.option);
    }
    std::string list;
    for (size_t k = 0; k < options.size(); ++k)
        list += std::string(k == 0 ? "" : k + 1 == options.size() && last != nullptr ? last : between) + options[k];
    return list;
}
