// The command transports the server listens on, made from its command line
// and owned for the program's life, and the order in which they come up and
// go down around the engine (main calls them in this order):
//   choose       checks the command line's transport and bind address before
//                anything is made;
//   listen       binds the UDP command port before the engine boots, so that
//                a client's first commands wait in the boot queue instead of
//                being lost;
//   start        once the engine runs: opens the boot queue into it, or starts
//                the stream, Unix-datagram or shared-memory transport;
//   closeIngest  before the engine shuts down: no packet reaches it after;
//   disconnect   after it: clients stay connected until the engine's
//                shutdown notices have reached them.
// Every step that fails writes its whole error line to standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "layout/CorvSegment.h"
#include "transport/IOscTransport.h"
#include "transport/TransportKinds.h"
#include "transport/TransportOptions.h"
#include "transport/TransportParts.h"

class TransportSet {
public:
    // The command transport the command line asks for; none when it asks for
    // more than one or names a bind address that is not one. A command port
    // that other machines can reach is warned about.
    static std::optional<TransportKind> choose(const TransportOptions& opts);

    // Makes the transport of that kind; its packets go to engineIngest once
    // start lets them through.
    TransportSet(TransportKind kind, const TransportOptions& opts, IngestFn engineIngest);
    TransportSet(const TransportSet&) = delete;
    TransportSet& operator=(const TransportSet&) = delete;

    bool listen();
    // The transport the engine answers on.
    IOscTransport* commandTransport() { return mCommand; }
    // The shared-memory transport answers through the engine's peer plane.
    bool start(std::atomic<ShmPeerPlaneHeader*>* peerPlaneSlot);
    void closeIngest();
    void disconnect();

    // Names the transport in the banner and in the start-failure line.
    const std::string& description() const { return mDescription; }

private:
    const TransportKindRow& mRow;
    const std::string mDescription;
    TransportParts mParts;
    IOscTransport* mCommand = nullptr;
};
