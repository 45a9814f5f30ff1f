#include "transport/TransportKinds.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "app/CommandLine.h"
#include "transport/TransportSet.h"

namespace transport_kinds_file {
namespace {

__attribute__((format(printf, 1, 2))) std::string transportName(const char* format, ...) {
    char buf[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

bool startStreamTransport(TransportParts& p, std::atomic<ShmPeerPlaneHeader*>*) { return p.stream.start(); }

}  // namespace
}  // namespace transport_kinds_file

constexpr TransportKindRow kTransportKinds[] = {
    {
        .kind = TransportKind::Udp,
        .describe = [](const StartupOptions& o) { return transport_kinds_file::transportName("UDP port %d", o.config.udpPort); },
        .make = [](TransportParts& p, const StartupOptions&) -> IOscTransport* { return &p.udp; },
        .listen =
            [](TransportParts& p) {
                // Everything the ingest needs lives in the queue, which
                // outlives the transport's receiving thread.
                p.udp.setIngest(p.bootQueue.ingestFn());
                p.udp.initialise(p.udpPort, p.bindAddress);
                // A server without its command port would look alive to a
                // client that is talking to another one on that port.
                if (p.udp.start()) return true;
                std::fputs(udpBindFailure(p.udpPort, p.bindAddress).c_str(), stderr);
                return false;
            },
        .start =
            [](TransportParts& p, std::atomic<ShmPeerPlaneHeader*>*) {
                p.bootQueue.open(p.engineIngest);
                return true;
            },
    },
    {
        .kind = TransportKind::Tcp,
        .option = "--tcp",
        .value = "port",
        .help = "TCP, OSC with a 4-byte big-endian length before\neach packet (respects -B)",
        .port = &StartupOptions::tcpPort,
        .holdsConnections = true,
        .describe =
            [](const StartupOptions& o) {
                return transport_kinds_file::transportName("TCP port %d (max %u connections)", o.tcpPort, o.maxConnections);
            },
        .make =
            [](TransportParts& p, const StartupOptions& o) -> IOscTransport* {
                p.stream.initialiseTcp(o.tcpPort, o.config.bindAddress);
                return &p.stream;
            },
        .start = transport_kinds_file::startStreamTransport,
    },
    {
        .kind = TransportKind::UdsStream,
        .option = "--uds",
        .value = "path",
        .help = "Unix socket, stream, framed like TCP (file 0600)",
        .text = &StartupOptions::udsPath,
        .holdsConnections = true,
        .describe =
            [](const StartupOptions& o) {
                return transport_kinds_file::transportName("UDS stream socket %s (max %u connections)", o.udsPath.c_str(),
                                     o.maxConnections);
            },
        .make =
            [](TransportParts& p, const StartupOptions& o) -> IOscTransport* {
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
        .text = &StartupOptions::udsDgramPath,
        .describe =
            [](const StartupOptions& o) { return transport_kinds_file::transportName("UDS dgram socket %s", o.udsDgramPath.c_str()); },
        .make =
            [](TransportParts& p, const StartupOptions& o) -> IOscTransport* {
                p.udsDgram.initialise(o.udsDgramPath);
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
        .text = &StartupOptions::pipeName,
        .holdsConnections = true,
        .unavailable = "named pipes exist on Windows only (use --uds here)",
        .describe =
            [](const StartupOptions& o) {
                return transport_kinds_file::transportName("named pipe %s (max %u connections)", o.pipeName.c_str(), o.maxConnections);
            },
        .make =
            [](TransportParts& p, const StartupOptions& o) -> IOscTransport* {
                p.stream.initialisePipe(o.pipeName);
                return &p.stream;
            },
        .start = transport_kinds_file::startStreamTransport,
    },
    {
        .kind = TransportKind::ShmCommands,
        .option = "--shm-commands",
        .help = "SHM segment's peer command plane (one trusted\nco-located peer; requires -u > 0)",
        .flag = &StartupOptions::shmCommands,
        .lacks =
            [](const StartupOptions& o) -> const char* {
                return o.config.udpPort > 0 ? nullptr : "needs -u > 0 (the port names the SHM segment)";
            },
        .describe =
            [](const StartupOptions& o) {
                return transport_kinds_file::transportName("SHM command plane (segment Corvantine_%d)", o.config.udpPort);
            },
        .make = [](TransportParts& p, const StartupOptions&) -> IOscTransport* { return &p.shm; },
        .start =
            [](TransportParts& p, std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot) {
                p.shm.bindPlaneSlot(peerPlaneSlot);
                return p.shm.ready();
            },
    },
};
const size_t kTransportKindCount = std::size(kTransportKinds);

namespace transport_kinds_file {
namespace {

constexpr bool rowsFollowTheirKinds() {
    for (size_t i = 0; i < std::size(kTransportKinds); ++i)
        if (static_cast<size_t>(kTransportKinds[i].kind) != i) return false;
    return true;
}
static_assert(rowsFollowTheirKinds(), "a kind's row sits at its enumerator's index");

}  // namespace
}  // namespace transport_kinds_file

bool asksForTransport(const TransportKindRow& row, const StartupOptions& o) {
    if (row.port != nullptr) return o.*row.port > 0;
    if (row.text != nullptr) return !(o.*row.text).empty();
    return row.flag != nullptr && o.*row.flag;
}
