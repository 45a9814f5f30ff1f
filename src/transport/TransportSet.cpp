/*
 * Settles which command transport runs, then drives it through the function pointers of its table
 * row, so no step here branches on the kind. The constructor hands the shared sender list, the
 * connection limit and the gate to the transports before listen or start is called. Going down
 * takes two steps around the engine's own shutdown: packets are cut off first, and connections are
 * dropped after.
 */
#include "transport/TransportSet.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <utility>

#include "transport/HostAddresses.h"

namespace transport_set_file {
namespace {

// Empty when the -B address names something a socket can bind to, else the
// whole error line; asks the resolver.
std::string checkBindAddress(const std::string& address) {
    // Empty means every interface.
    if (address.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // This only resolves the text and binds nothing, so an address that resolves but is not this
    // host's passes here and fails later, when a transport binds it.
    const int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &res);
    if (rc != 0)
        return "[corvantine] ERROR: -B " + address + ": not an address to bind to (" +
               ::gai_strerror(rc) + ")\n";
    ::freeaddrinfo(res);
    return {};
}

}  // namespace
}  // namespace transport_set_file

std::optional<TransportKind> TransportSet::choose(const TransportOptions& opts) {
    const TransportChoice choice = chooseTransport(opts);
    if (!choice.ok) {
        std::fputs(choice.error.c_str(), stderr);
        return std::nullopt;
    }
    const std::string bindProblem = transport_set_file::checkBindAddress(opts.bindAddress);
    if (!bindProblem.empty()) {
        std::fputs(bindProblem.c_str(), stderr);
        return std::nullopt;
    }
    if (!isLoopbackAddress(opts.bindAddress)) {
        std::fprintf(stderr,
                     "[corvantine] WARNING: command port bound to %s — reachable from other "
                     "machines\n",
                     opts.bindAddress.empty() ? "all interfaces"
                                                     : opts.bindAddress.c_str());
        if (opts.allowedSenders.empty())
            std::fputs("[corvantine] commands from other hosts are refused: only loopback senders are "
                       "taken until --allow names others\n",
                       stderr);
        else
            std::fprintf(stderr, "[corvantine] commands from other hosts are taken from the %zu --allow "
                         "network(s) only\n", opts.allowedSenders.size());
    }
    return choice.kind;
}

TransportSet::TransportSet(TransportKind kind, const TransportOptions& opts, IngestFn engineIngest)
    : mRow(transportKindRow(kind)),
      mDescription(transportDescription(kind, opts)),
      mParts(opts.udpPort, opts.bindAddress, std::move(engineIngest)) {
    // This host's addresses are read now, and followed from now on, not at
    // the first sender that asks.
    (void)HostAddresses::shared();
    // One list for whichever network transport runs: its refusals share one quiet time per sender.
    auto allow = std::make_shared<SenderAllowList>(opts.allowedSenders,
                                                   bindsBeyondLoopback(opts.bindAddress));
    mParts.udp.setAllowList(allow);
    mParts.stream.setAllowList(allow);
    // The row hands back one of the transports in mParts, so the pointer is good only as long as
    // this set.
    mCommand = mRow.make(mParts, opts);
    mParts.stream.setMaxConnections(opts.maxConnections);
    // The stream gets the gate's function, not the engine's own, so that closing the gate cuts off
    // its packets while its clients stay connected.
    mParts.stream.setIngest(mParts.gate.ingestFn());
}

// A kind without early binding succeeds here, and its binding errors come out of start instead.
bool TransportSet::listen() { return mRow.listen == nullptr || mRow.listen(mParts); }

bool TransportSet::start(std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot) {
    const bool started = mRow.start(mParts, peerPlaneSlot);
    if (!started)
        std::fprintf(stderr, "[corvantine] ERROR: command transport failed to start (%s)\n",
                     mDescription.c_str());
    return started;
}

void TransportSet::closeIngest() {
    // Stopping UDP ends the receiving alone, and does nothing if the port was never bound; the
    // gate cuts off the other transports.
    mParts.udp.stop();
    mParts.gate.close();
}

void TransportSet::disconnect() {
    mParts.stream.stop();
    mParts.udsDgram.stop();
}
