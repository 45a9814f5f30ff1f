#include "transport/TransportSet.h"

#include <cstdio>
#include <utility>

#include "transport/HostAddresses.h"

std::optional<TransportKind> TransportSet::choose(const StartupOptions& opts) {
    const TransportChoice choice = chooseTransport(opts);
    if (!choice.ok) {
        std::fputs(choice.error.c_str(), stderr);
        return std::nullopt;
    }
    const std::string bindProblem = checkBindAddress(opts.config.bindAddress);
    if (!bindProblem.empty()) {
        std::fputs(bindProblem.c_str(), stderr);
        return std::nullopt;
    }
    if (!isLoopbackAddress(opts.config.bindAddress)) {
        std::fprintf(stderr,
                     "[corvantine] WARNING: command port bound to %s — reachable from other "
                     "machines\n",
                     opts.config.bindAddress.empty() ? "all interfaces"
                                                     : opts.config.bindAddress.c_str());
        if (opts.config.allowedSenders.empty())
            std::fputs("[corvantine] commands from other hosts are refused: only loopback senders are "
                       "taken until --allow names others\n",
                       stderr);
        else
            std::fprintf(stderr, "[corvantine] commands from other hosts are taken from the %zu --allow "
                         "network(s) only\n", opts.config.allowedSenders.size());
    }
    return choice.kind;
}

TransportParts::TransportParts(int port, std::string address, IngestFn ingest)
    : udpPort(port), bindAddress(std::move(address)), engineIngest(ingest), gate(std::move(ingest)) {}

TransportSet::TransportSet(TransportKind kind, const StartupOptions& opts, IngestFn engineIngest)
    : mRow(transportKindRow(kind)),
      mDescription(transportDescription(kind, opts)),
      mParts(opts.config.udpPort, opts.config.bindAddress, std::move(engineIngest)) {
    // This host's addresses are read now, and followed from now on, not at
    // the first sender that asks.
    (void)HostAddresses::shared();
    // One list for whichever network transport runs: its refusals share one quiet time per sender.
    auto allow = std::make_shared<SenderAllowList>(opts.config.allowedSenders,
                                                   bindsBeyondLoopback(opts.config.bindAddress));
    mParts.udp.setAllowList(allow);
    mParts.stream.setAllowList(allow);
    mCommand = mRow.make(mParts, opts);
    mParts.stream.setMaxConnections(opts.maxConnections);
    mParts.stream.setIngest(mParts.gate.ingestFn());
}

bool TransportSet::listen() { return mRow.listen == nullptr || mRow.listen(mParts); }

bool TransportSet::start(std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot) {
    const bool started = mRow.start(mParts, peerPlaneSlot);
    if (!started)
        std::fprintf(stderr, "[corvantine] ERROR: command transport failed to start (%s)\n",
                     mDescription.c_str());
    return started;
}

void TransportSet::closeIngest() {
    mParts.udp.stop();
    mParts.gate.close();
}

void TransportSet::disconnect() {
    mParts.stream.stop();
    mParts.udsDgram.stop();
}
