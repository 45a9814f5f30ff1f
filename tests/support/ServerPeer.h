// One server process with the UDP client that talks to it: send a message,
// or send one and wait for the reply at a given address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "TestLane.h"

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

// Sends `packet` and returns the addresses of what reaches `client` before
// its reply at `reply`; none when that reply does not come. The server
// answers a "/sync" (and a command of the host's own, for the host's
// commands) only once it has handled everything the client sent before, so
// an absence check ends on that answer rather than on a fixed time.
inline std::optional<std::vector<std::string>> addressesBefore(UdpClient& client, int port, const std::string& packet,
                                                               const std::string& reply,
                                                               std::chrono::milliseconds wait =
                                                                   std::chrono::milliseconds(10000)) {
    client.send(port, packet);
    std::vector<std::string> before;
    const auto end = std::chrono::steady_clock::now() + scaled(wait);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        const auto r = client.receive(unscaled(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)));
        if (!r) break;
        const osc_test::Parsed p = osc_test::parse(*r);
        if (p.address == reply) return before;
        before.push_back(p.address);
    }
    return std::nullopt;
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
