#pragma once

// Every command transport of the server program as one table, for tests
// that show a behaviour holds on each: UDP, TCP, Unix stream, Unix datagram
// (a client that connects its socket to the server's, and one that does not)
// and the shared-memory command plane. Each row starts a server listening
// on its transport and makes clients of it, all with the same face.
//
//   for (const e2e::CommandTransport& t : e2e::commandTransports()) {
//       SCOPED_TRACE(t.name);
//       e2e::TempDir dir("x");
//       e2e::ServerProcess server;
//       ASSERT_TRUE(t.start(server, dir, {})) << server.err();
//       e2e::TransportClient c = t.client(server, dir);
//       c.send(osc_test::Msg("/sync").i(1).bytes());
//       auto r = c.receiveAddress("/synced", 5s);
//   }

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TempDir.h"

namespace e2e {

// One client of a running server; it keeps its socket or mapping open for
// as long as a copy of it lives.
struct TransportClient {
    std::function<bool(const std::string&)> send;
    // The next packet, or nothing within the timeout.
    std::function<std::optional<std::string>(std::chrono::milliseconds)> receive;
    // Skips other packets until one with this address arrives.
    std::function<std::optional<std::string>(const std::string&, std::chrono::milliseconds)> receiveAddress;
    std::shared_ptr<void> keep;
};

struct CommandTransport {
    const char* name;
    // Whether the transport has room for more than one client (the shared
    // memory plane has one peer).
    bool manyClients;
    // Starts the server on this transport, `extra` added to its command
    // line; true once the transport is listening.
    std::function<bool(ServerProcess&, const TempDir&, const std::vector<std::string>& extra)> start;
    // A new client of the server `start` began in `dir`.
    std::function<TransportClient(const ServerProcess&, const TempDir&)> client;
    // The options the examples' client (examples/oscclient.py) takes to
    // reach that server; none where it has no way to.
    std::function<std::vector<std::string>(const ServerProcess&, const TempDir&)> exampleOptions;
};

// The row of that name ("UDP", "TCP", "UnixStream", …).
const CommandTransport& commandTransport(const std::string& name);

const std::vector<CommandTransport>& commandTransports();

}  // namespace e2e
