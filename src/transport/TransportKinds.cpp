/*
 * Keeps one table row for each command transport and picks the row that the options ask for.
 * chooseTransport tests the rows against the options and returns either a kind or a finished error
 * line. A row's make step sets the endpoint on an object inside TransportParts and returns a
 * pointer to it, so the parts own the transport and must outlive its use. It has to run before the
 * start step, which opens that endpoint. UDP differs: its port is bound in a separate listen step,
 * and its start step only hands the engine's ingest to the queue.
 */
#include "transport/TransportKinds.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "transport/TransportParts.h"

namespace transport_kinds_file {
namespace {

// The attribute lets the compiler check the arguments against the format. Text beyond 159
// characters is cut off, so a very long socket path loses the connection limit printed after it.
__attribute__((format(printf, 1, 2))) std::string transportName(const char* format, ...) {
    char buf[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The plane slot is ignored; the parameter is there so that the three rows using p.stream can
// share this function as their start member.
bool startStreamTransport(TransportParts& p, std::atomic<ShmPeerPlaneHeader*>*) { return p.stream.start(); }

std::string errorLine(const std::string& text) { return "[corvantine] ERROR: " + text + "\n"; }

// The error line for a UDP command port that could not be bound, with the
// reason the system gives for it now: it binds a socket and closes it again.
std::string udpBindFailure(int port, const std::string& address) {
    // The transport only says that it failed; asking the system again gives
    // the reason a user can act on (most often another server on the port).
    std::string why = "the port cannot be bound";
    addrinfo hints{};
    // With no family given and AI_PASSIVE set, an empty address resolves to the wildcard
    // addresses, IPv4 and IPv6 alike, and each result is tried below.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res) == 0) {
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
            // A family the system cannot open a socket for says nothing about the port, so the
            // next result is tried.
            if (fd < 0) continue;
            const int rc = ::bind(fd, ai->ai_addr, ai->ai_addrlen);
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            // The first refused bind supplies the reason. When every bind succeeds, for instance
            // because the port has been freed since, the general wording above stands.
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


}  // namespace
}  // namespace transport_kinds_file

// Each row sits at the index of its enumerator, which the static_assert below enforces. Designated
// initialisers must keep the order in which TransportKindRow declares its members. The UDP row has
// no option name, and chooseTransport recognises the default transport by that.
constexpr TransportKindRow kTransportKinds[] = {
    {
        .kind = TransportKind::Udp,
        .describe = [](const TransportOptions& o) { return transport_kinds_file::transportName("UDP port %d", o.udpPort); },
        .make = [](TransportParts& p, const TransportOptions&) -> IOscTransport* { return &p.udp; },
        .listen =
            [](TransportParts& p) {
                // Everything the ingest needs lives in the queue, which
                // outlives the transport's receiving thread.
                p.udp.setIngest(p.bootQueue.ingestFn());
                p.udp.initialise(p.udpPort, p.bindAddress);
                // A server without its command port would look alive to a
                // client that is talking to another one on that port.
                if (p.udp.start()) return true;
                std::fputs(transport_kinds_file::udpBindFailure(p.udpPort, p.bindAddress).c_str(), stderr);
                return false;
            },
        .start =
            [](TransportParts& p, std::atomic<ShmPeerPlaneHeader*>*) {
                // The socket was bound in the listen step, so nothing is opened on the network
                // here and there is no failure to report.
                p.bootQueue.open(p.engineIngest);
                return true;
            },
    },
    {
        .kind = TransportKind::Tcp,
        .option = "--tcp",
        .value = "port",
        .help = "TCP, OSC with a 4-byte big-endian length before\neach packet (respects -B)",
        .port = &TransportOptions::tcpPort,
        .holdsConnections = true,
        .describe =
            [](const TransportOptions& o) {
                return transport_kinds_file::transportName("TCP port %d (max %u connections)", o.tcpPort, o.maxConnections);
            },
        .make =
            [](TransportParts& p, const TransportOptions& o) -> IOscTransport* {
                // The TCP, Unix stream and pipe rows all configure the same p.stream, and each
                // initialise call overwrites its kind. Only one of the three may therefore be made
                // for a given TransportParts.
                p.stream.initialiseTcp(o.tcpPort, o.bindAddress);
                return &p.stream;
            },
        .start = transport_kinds_file::startStreamTransport,
    },
    {
        .kind = TransportKind::UdsStream,
        .option = "--uds",
        .value = "path",
        .help = "Unix socket, stream, framed like TCP (file 0600)",
        .text = &TransportOptions::udsPath,
        .holdsConnections = true,
        .describe =
            [](const TransportOptions& o) {
                return transport_kinds_file::transportName("UDS stream socket %s (max %u connections)", o.udsPath.c_str(),
                                     o.maxConnections);
            },
        .make =
            [](TransportParts& p, const TransportOptions& o) -> IOscTransport* {
                p.stream.initialiseUds(o.udsPath);
                return &p.stream;
            },
        .start = transport_kinds_file::startStreamTransport,
    },
    {
        .kind = TransportKind::UdsDgram,
        .option = "--uds-dgram",
        .value = "path",
        .help = "Unix socket, datagram (file 0600)",
        .text = &TransportOptions::udsDgramPath,
        .describe =
            [](const TransportOptions& o) { return transport_kinds_file::transportName("UDS dgram socket %s", o.udsDgramPath.c_str()); },
        .make =
            [](TransportParts& p, const TransportOptions& o) -> IOscTransport* {
                p.udsDgram.initialise(o.udsDgramPath);
                // The ingest is in place before the start step opens the socket, so the first
                // datagram already has somewhere to go.
                p.udsDgram.setIngest(p.gate.ingestFn());
                return &p.udsDgram;
            },
        .start = [](TransportParts& p, std::atomic<ShmPeerPlaneHeader*>*) { return p.udsDgram.start(); },
    },
    {
        .kind = TransportKind::Pipe,
        .option = "--pipe",
        .value = "name",
        .help = "Named pipe (Windows only; exits with an error here)",
        .text = &TransportOptions::pipeName,
        .holdsConnections = true,
        .unavailable = "named pipes exist on Windows only (use --uds here)",
        .describe =
            [](const TransportOptions& o) {
                return transport_kinds_file::transportName("named pipe %s (max %u connections)", o.pipeName.c_str(), o.maxConnections);
            },
        .make =
            [](TransportParts& p, const TransportOptions& o) -> IOscTransport* {
                p.stream.initialisePipe(o.pipeName);
                return &p.stream;
            },
        .start = transport_kinds_file::startStreamTransport,
    },
    {
        .kind = TransportKind::ShmCommands,
        .option = "--shm-commands",
        .help = "SHM segment's peer command plane (one trusted\nco-located peer; requires -u > 0)",
        .flag = &TransportOptions::shmCommands,
        .lacks =
            [](const TransportOptions& o) -> const char* {
                // The text returned is put after the option name in the error line, so it has to
                // read on from it: "--shm-commands needs -u > 0 ...". Null means nothing is
                // lacking.
                return o.udpPort > 0 ? nullptr : "needs -u > 0 (the port names the SHM segment)";
            },
        .describe =
            [](const TransportOptions& o) {
                return transport_kinds_file::transportName("SHM command plane (segment Corvantine_%d)", o.udpPort);
            },
        .make = [](TransportParts& p, const TransportOptions&) -> IOscTransport* { return &p.shm; },
        .start =
            [](TransportParts& p, std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot) {
                // ready() reads the plane through the slot, so binding comes first; a slot that
                // holds no plane makes the start fail.
                p.shm.bindPlaneSlot(peerPlaneSlot);
                return p.shm.ready();
            },
    },
};
const size_t kTransportKindCount = std::size(kTransportKinds);

namespace transport_kinds_file {
namespace {

// Evaluated at compile time, so swapping two rows, say TCP and the Unix stream, stops the build
// instead of giving one kind the other's functions.
constexpr bool rowsFollowTheirKinds() {
    for (size_t i = 0; i < std::size(kTransportKinds); ++i)
        if (static_cast<size_t>(kTransportKinds[i].kind) != i) return false;
    return true;
}
static_assert(rowsFollowTheirKinds(), "a kind's row sits at its enumerator's index");

}  // namespace
}  // namespace transport_kinds_file

// A row is tested by the first of port, text and flag that it sets. The UDP row sets none of them
// and is never reported as asked for, so a positive -u does not conflict with another transport:
// UDP port 9000 with TCP port 9001 counts as one request, for TCP.
bool asksForTransport(const TransportKindRow& row, const TransportOptions& o) {
    if (row.port != nullptr) return o.*row.port > 0;
    if (row.text != nullptr) return !(o.*row.text).empty();
    return row.flag != nullptr && o.*row.flag;
}

// Goes over all rows once, counting the requests and remembering the last one as well as the row
// without an option. Two requests, such as --tcp and --uds, are an error whatever the UDP port is.
// With none, UDP is chosen if its port is positive. The result's kind has a meaning only when ok
// is set; otherwise error holds the line to print.
TransportChoice chooseTransport(const TransportOptions& o) {
    using transport_kinds_file::errorLine;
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
        c.error = errorLine("pick at most one of " +
                            transportOptionList(" / ", nullptr, [](const TransportKindRow&) { return true; }));
        return c;
    }
    if (asked == nullptr) {
        if (o.udpPort <= 0) {
            // Rows with an unavailable text are left out of the list, so --pipe is not suggested
            // as a replacement for UDP.
            c.error = errorLine(
                "-u 0 turns the UDP command port off and no other command transport was given (" +
                transportOptionList(", ", " or ",
                                    [](const TransportKindRow& row) { return row.unavailable == nullptr; }) +
                ")");
            return c;
        }
        asked = unnamed;
    } else if (const char* lack = asked->lacks != nullptr ? asked->lacks(o) : nullptr) {
        // The option name is not null here, because the only row without one is never asked for.
        c.error = errorLine(std::string(asked->option) + " " + lack);
        return c;
    }
    c.ok = true;
    c.kind = asked->kind;
    return c;
}

std::string transportDescription(TransportKind kind, const TransportOptions& o) {
    // Every row sets describe, so it is called without a null test; a new row must set it too.
    return transportKindRow(kind).describe(o);
}
