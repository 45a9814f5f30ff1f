#include "transport/TransportSet.h"

#include <cstdio>
#include <utility>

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
    if (!isLoopbackAddress(opts.config.bindAddress))
        std::fprintf(stderr,
                     "[corvantine] WARNING: command port bound to %s — reachable from other "
                     "machines\n",
                     opts.config.bindAddress.empty() ? "all interfaces"
                                                     : opts.config.bindAddress.c_str());
    return choice.kind;
}

TransportSet::TransportSet(TransportKind kind, const StartupOptions& opts, IngestFn engineIngest)
    : mKind(kind),
      mUdpPort(opts.config.udpPort),
      mBindAddress(opts.config.bindAddress),
      mDescription(transportDescription(kind, opts)),
      mEngineIngest(engineIngest),
      mGate(std::move(engineIngest)) {
    switch (kind) {
        case TransportKind::Tcp:
            mStream.initialiseTcp(opts.tcpPort, opts.config.bindAddress);
            mCommand = &mStream;
            break;
        case TransportKind::UdsStream:
            mStream.initialiseUds(opts.udsPath);
            mCommand = &mStream;
            break;
        case TransportKind::Pipe:
            mStream.initialisePipe(opts.pipeName);
            mCommand = &mStream;
            break;
        case TransportKind::UdsDgram:
            mUdsDgram.initialise(opts.udsDgramPath);
            mUdsDgram.setIngest(mGate.ingestFn());
            mCommand = &mUdsDgram;
            break;
        case TransportKind::ShmCommands: mCommand = &mShm; break;
        case TransportKind::Udp: mCommand = &mUdp; break;
    }
    mStream.setMaxConnections(opts.maxConnections);
    mStream.setIngest(mGate.ingestFn());
}

bool TransportSet::listen() {
    if (mKind != TransportKind::Udp) return true;
    // Everything the ingest needs lives in the queue, which outlives the
    // transport's receiving thread.
    mUdp.setIngest(mBootQueue.ingestFn());
    mUdp.initialise(mUdpPort, mBindAddress);
    // A server without its command port would look alive to a client that
    // is talking to another one on that port.
    if (!mUdp.start()) {
        std::fputs(udpBindFailure(mUdpPort, mBindAddress).c_str(), stderr);
        return false;
    }
    return true;
}

bool TransportSet::start(std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot) {
    bool started = false;
    switch (mKind) {
        case TransportKind::Udp:
            mBootQueue.open(mEngineIngest);
            started = true;
            break;
        case TransportKind::ShmCommands:
            mShm.bindPlaneSlot(peerPlaneSlot);
            started = mShm.ready();
            break;
        case TransportKind::UdsDgram: started = mUdsDgram.start(); break;
        case TransportKind::Tcp:
        case TransportKind::UdsStream:
        case TransportKind::Pipe: started = mStream.start(); break;
    }
    if (!started)
        std::fprintf(stderr, "[corvantine] ERROR: command transport failed to start (%s)\n",
                     mDescription.c_str());
    return started;
}

void TransportSet::closeIngest() {
    mUdp.stop();
    mGate.close();
}

void TransportSet::disconnect() {
    mStream.stop();
    mUdsDgram.stop();
}
