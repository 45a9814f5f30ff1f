#pragma once

// Every command transport of the real server, each started the same way and
// talked to through one client shape, so that a test can run one table of
// cases over all of them: UDP, framed OSC over TCP and a Unix stream socket,
// OSC datagrams over a Unix datagram socket, and the records of the
// shared-memory command plane.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TempDir.h"

namespace e2e {

// One client of a running server; copies share its socket.
struct TransportClient {
    std::function<bool(const std::string&)> send;
    // The next packet, or nothing within the timeout.
    std::function<std::optional<std::string>(std::chrono::milliseconds)> receive;
    std::shared_ptr<void> socket;

    // Skips other packets until one with this OSC address arrives.
    std::optional<std::string> receiveAddress(const std::string& address, std::chrono::milliseconds timeout) const;
};

struct TransportCase {
    const char* name;
    // Starts the server with this transport and the `extra` options and
    // sets `make` to a factory of connected clients; false when the server
    // did not come up. `dir` outlives the clients.
    std::function<bool(ServerProcess&, const TempDir& dir, const std::vector<std::string>& extra,
                       std::function<TransportClient()>& make)>
        start;
    // More than one client at once; the shared-memory plane has one peer.
    bool manyClients;
    // A stream: its reader waits for the engine's room, so nothing it sends
    // is lost; a datagram the engine has no room for is lost and told. The
    // peer plane keeps what the engine has no room for in the segment.
    bool waitsForRoom;
};

const std::vector<TransportCase>& commandTransportCases();

}  // namespace e2e
