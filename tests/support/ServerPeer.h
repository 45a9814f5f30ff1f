// One server process with the UDP client that talks to it: send a message,
// or send one and wait for the reply at a given address.
#pragma once

#include <chrono>
#include <string>

#include "OscTestCodec.h"
#include "ServerProcess.h"

namespace e2e {

struct ServerPeer {
    ServerProcess server;
    UdpClient client;

    void send(const osc_test::Msg& m) { client.send(server.port(), m.bytes()); }
    // The parsed reply, or an unparsed one (ok false) when none came in time.
    osc_test::Parsed ask(const osc_test::Msg& m, const std::string& reply,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
        send(m);
        auto r = client.receiveAddress(reply, wait);
        return r ? osc_test::parse(*r) : osc_test::Parsed{};
    }
};

}  // namespace e2e
