// One server process with the UDP client that talks to it: send a message,
// or send one and wait for the reply at a given address.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "OscTestCodec.h"
#include "ServerProcess.h"

namespace e2e {

// Sends one packet to the server on `port` and waits for the reply at
// `reply`, parsed; none when it does not come in time.
inline std::optional<osc_test::Parsed> askServer(UdpClient& client, int port, const std::string& packet,
                                                 const std::string& reply, std::chrono::milliseconds wait) {
    client.send(port, packet);
    auto r = client.receiveAddress(reply, wait);
    if (!r) return std::nullopt;
    return osc_test::parse(*r);
}

struct ServerPeer {
    ServerProcess server;
    UdpClient client;

    void send(const osc_test::Msg& m) { client.send(server.port(), m.bytes()); }
    // The parsed reply, or an unparsed one (ok false) when none came in time.
    osc_test::Parsed ask(const osc_test::Msg& m, const std::string& reply,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        return askServer(client, server.port(), m.bytes(), reply, wait).value_or(osc_test::Parsed{});
    }
};

}  // namespace e2e
