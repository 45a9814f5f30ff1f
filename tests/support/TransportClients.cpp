/*
 * Starts the server on each of its command transports and gives tests a factory of clients for it.
 * A case's start function launches the process, waits until it reports itself up, and only then
 * sets `make`, so a failed start leaves `make` as it was. The factories keep the port or path they
 * need, and the clients they return hide the differences in addressing and connecting behind send
 * and receive closures. receiveAddress is built on that receive closure and so works alike for
 * them all.
 */
#include "TransportClients.h"

#include "OscTestCodec.h"
#include "ShmPeer.h"
#include "SocketClients.h"

namespace e2e {

namespace {

using namespace std::chrono_literals;

// The extra options go after the transport's own. The line is waited for with its indent and
// newline, so its wording here must match the server's output exactly.
bool launchUntil(ServerProcess& s, std::vector<std::string> args, const std::vector<std::string>& extra,
                 const std::string& line) {
    args.insert(args.end(), extra.begin(), extra.end());
    s.launch(args);
    return s.waitForErr("  " + line + "\n", 20s);
}

// Both closures and the socket member share the one client, which lives until the last copy of the
// TransportClient is gone.
TransportClient streamClient(std::shared_ptr<StreamClient> c) {
    return TransportClient{[c](const std::string& p) { return c->send(p); },
                           [c](std::chrono::milliseconds t) { return c->receive(t); }, c};
}

}  // namespace

std::optional<std::string> TransportClient::receiveAddress(const std::string& address,
                                                           std::chrono::milliseconds timeout) const {
    // The deadline is fixed once, so a flow of other packets cannot prolong the wait. A timeout of
    // zero returns nothing without reading.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        // The cast rounds down: with 0.4 ms left it gives 0, and the added millisecond keeps that
        // from becoming a wait of no length.
        auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms);
        if (!d) return std::nullopt;
        // A packet with another address is dropped, not kept for a later call.
        if (osc_test::parse(*d).address == address) return d;
    }
    return std::nullopt;
}

const std::vector<TransportCase>& commandTransportCases() {
    static const std::vector<TransportCase> kCases = {
        {"UDP",
         [](ServerProcess& s, const TempDir&, const std::vector<std::string>& extra,
            std::function<TransportClient()>& make) {
             if (!s.start(extra)) return false;
             const int port = s.port();
             make = [port] {
                 auto c = std::make_shared<UdpClient>();
                 return TransportClient{[c, port](const std::string& p) { return c->send(port, p); },
                                        [c](std::chrono::milliseconds t) { return c->receive(t); }, c};
             };
             return true;
         },
         true, false},
        {"TCP",
         [](ServerProcess& s, const TempDir&, const std::vector<std::string>& extra,
            std::function<TransportClient()>& make) {
             // The port is chosen before the launch because both the command line and the expected
             // line contain it.
             const int port = freeTcpPort();
             if (!launchUntil(s, {"--tcp", std::to_string(port)}, extra,
                              "TCP port " + std::to_string(port) + " (max 4 connections)"))
                 return false;
             // Each call of the factory opens a connection of its own.
             make = [port] {
                 auto c = std::make_shared<StreamClient>();
                 c->connectTcp(port);
                 return streamClient(c);
             };
             return true;
         },
         true, true},
        {"UnixStream",
         [](ServerProcess& s, const TempDir& dir, const std::vector<std::string>& extra,
            std::function<TransportClient()>& make) {
             const std::string path = dir / "cmd.sock";
             if (!launchUntil(s, {"--uds", path}, extra, "UDS stream socket " + path + " (max 4 connections)"))
                 return false;
             make = [path] {
                 auto c = std::make_shared<StreamClient>();
                 c->connectUnix(path);
                 return streamClient(c);
             };
             return true;
         },
         true, true},
        {"UnixDatagram",
         [](ServerProcess& s, const TempDir& dir, const std::vector<std::string>& extra,
            std::function<TransportClient()>& make) {
             const std::string path = dir / "cmd.sock";
             if (!launchUntil(s, {"--uds-dgram", path}, extra, "UDS dgram socket " + path)) return false;
             // Numbers the clients' own socket paths: client1, client2 and so on. The counter is
             // shared because copies of the std::function must not hand out the same path twice.
             auto n = std::make_shared<int>(0);
             // The directory is held by reference, so the factory must not be called after it is
             // gone.
             make = [path, n, &dir] {
                 auto c = std::make_shared<UnixDgramClient>(dir / ("client" + std::to_string(++*n)));
                 return TransportClient{[c, path](const std::string& p) { return c->send(path, p); },
                                        [c](std::chrono::milliseconds t) { return c->receive(t); }, c};
             };
             return true;
         },
         true, false},
        {"SharedMemory",
         [](ServerProcess& s, const TempDir&, const std::vector<std::string>& extra,
            std::function<TransportClient()>& make) {
             std::vector<std::string> args = {"--shm-commands"};
             args.insert(args.end(), extra.begin(), extra.end());
             s.launch(args);
             if (!s.waitForErr("  SHM command plane (segment Corvantine_" + std::to_string(s.port()) + ")\n", 20s))
                 return false;
             const int port = s.port();
             make = [port] {
                 auto c = std::make_shared<ShmPeer>(port);
                 return TransportClient{[c](const std::string& p) { return c->ok() && c->sendCommand(p); },
                                        [c](std::chrono::milliseconds t) {
                                            // A peer that is not ok yields nothing at once,
                                            // without waiting out the timeout.
                                            return c->ok() ? c->receive(t) : std::nullopt;
                                        },
                                        c};
             };
             return true;
         },
         false, true},
    };
    return kCases;
}

}  // namespace e2e
