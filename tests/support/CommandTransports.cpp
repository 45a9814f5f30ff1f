/*
 * Builds the table that lets one test body run against the server over six kinds of connection. A
 * row's start function launches the server and waits for the banner line that names its transport;
 * its client function then wraps a socket or shared-memory peer in callables of one common shape.
 * Start has to come first, with the same server and directory passed to the later calls, because
 * they work out the endpoint again from these: a port from the server, or the socket path from the
 * directory. For TCP, the port chosen at start is kept in a list shared across the process.
 */
#include "CommandTransports.h"

#include <atomic>
#include <stdexcept>

#include "ShmPeer.h"
#include "SocketClients.h"

using namespace std::chrono_literals;

namespace e2e {
namespace command_transports_file {
namespace {

// `line` is the banner's line for the transport, or its beginning when it
// ends in a space: the connection cap that follows is the command line's.
bool launchUntil(ServerProcess& s, std::vector<std::string> args, const std::vector<std::string>& extra,
                 const std::string& line) {
    // The transport's own options come first and the caller's follow them on the command line.
    args.insert(args.end(), extra.begin(), extra.end());
    s.launch(args);
    // The two leading spaces and the newline make the match cover a whole banner line. A line
    // ending in a space, such as "TCP port 5000 (max ", is matched without the newline, since the
    // number after it depends on the options. The line must not be empty, as its last character is
    // read.
    return s.waitForErr("  " + line + (line.back() == ' ' ? "" : "\n"), 20s);
}

// Connected or not, a Unix-datagram client talks to a server started alike.
bool launchUnixDatagram(ServerProcess& s, const TempDir& dir, const std::vector<std::string>& extra) {
    const std::string path = dir / "cmd.sock";
    return launchUntil(s, {"--uds-dgram", path}, extra, "UDS dgram socket " + path);
}

// All three callables and the keep pointer share one StreamClient, so the connection stays open
// until the last copy of any of them is gone.
TransportClient streamClient(std::shared_ptr<StreamClient> c) {
    return TransportClient{[c](const std::string& p) { return c->send(p); },
                           [c](std::chrono::milliseconds t) { return c->receive(t); },
                           [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); },
                           c};
}

// Each server in a test process gets its own TCP port; the stream
// connections of one server share it.
int& tcpPortOf(const ServerProcess& s) {
    // Keyed by the server object's address. Entries are not removed, so a later server at the same
    // address finds the old entry, and the TCP start overwrites its port.
    static std::vector<std::pair<const ServerProcess*, int>> ports;
    for (auto& p : ports)
        if (p.first == &s) return p.second;
    // A server not seen before gets port 0 until start assigns one. Adding an entry can move the
    // vector's storage, so use the returned reference at once and don't hold it across another
    // call.
    ports.push_back({&s, 0});
    return ports.back().second;
}

std::string nextClientPath(const TempDir& dir) {
    // The count runs across the whole process, so two clients in one directory bind different
    // paths: client1.sock, then client2.sock.
    static std::atomic<int> n{0};
    return dir / ("client" + std::to_string(++n) + ".sock");
}

}  // namespace
}  // namespace command_transports_file

const std::vector<CommandTransport>& commandTransports() {
    using namespace command_transports_file;
    // Built on the first call and kept until the process ends, so references to rows stay valid.
    // The lambdas capture nothing and take the server and directory as arguments, so one row can
    // serve many servers.
    static const std::vector<CommandTransport> rows = {
        {"UDP", true,
         [](ServerProcess& s, const TempDir&, const std::vector<std::string>& extra) { return s.start(extra); },
         [](const ServerProcess& s, const TempDir&) {
             auto c = std::make_shared<UdpClient>();
             // The port is copied into the send callable, which therefore doesn't refer to the
             // server object later.
             const int port = s.port();
             return TransportClient{
                 [c, port](const std::string& p) { return c->send(port, p); },
                 [c](std::chrono::milliseconds t) { return c->receive(t); },
                 [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); }, c};
         },
         [](const ServerProcess& s, const TempDir&) {
             return std::vector<std::string>{"--port", std::to_string(s.port())};
         }},
        {"TCP", true,
         [](ServerProcess& s, const TempDir&, const std::vector<std::string>& extra) {
             const int port = freeTcpPort();
             // Stored before the launch so that the client and the example options can find the
             // port.
             tcpPortOf(s) = port;
             return launchUntil(s, {"--tcp", std::to_string(port)}, extra,
                                "TCP port " + std::to_string(port) + " (max ");
         },
         [](const ServerProcess& s, const TempDir&) {
             auto c = std::make_shared<StreamClient>();
             c->connectTcp(tcpPortOf(s));
             return streamClient(c);
         },
         [](const ServerProcess& s, const TempDir&) {
             return std::vector<std::string>{"--tcp", std::to_string(tcpPortOf(s))};
         }},
        {"UnixStream", true,
         [](ServerProcess& s, const TempDir& dir, const std::vector<std::string>& extra) {
             const std::string path = dir / "cmd.sock";
             return launchUntil(s, {"--uds", path}, extra, "UDS stream socket " + path + " (max ");
         },
         [](const ServerProcess&, const TempDir& dir) {
             auto c = std::make_shared<StreamClient>();
             c->connectUnix(dir / "cmd.sock");
             return streamClient(c);
         },
         [](const ServerProcess&, const TempDir& dir) { return std::vector<std::string>{"--uds", dir / "cmd.sock"}; }},
        {"UnixDatagram", true,
         launchUnixDatagram,
         [](const ServerProcess&, const TempDir& dir) {
             auto c = std::make_shared<UnixDgramClient>(nextClientPath(dir));
             // Room to send a datagram larger than the server takes.
             c->growSendBuffer(1 << 20);
             // This socket is not connected, so every send has to name the server's path.
             const std::string path = dir / "cmd.sock";
             return TransportClient{
                 [c, path](const std::string& p) { return c->send(path, p); },
                 [c](std::chrono::milliseconds t) { return c->receive(t); },
                 [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); }, c};
         },
         [](const ServerProcess&, const TempDir&) { return std::vector<std::string>{}; }},
        {"UnixDatagramConnected", true,
         launchUnixDatagram,
         [](const ServerProcess&, const TempDir& dir) {
             // Connected to the server's path: it takes datagrams from that socket alone.
             auto c = std::make_shared<UnixDgramClient>(nextClientPath(dir));
             c->growSendBuffer(1 << 20);
             // Once connected, send needs no path, unlike in the row above.
             c->connect(dir / "cmd.sock");
             return TransportClient{
                 [c](const std::string& p) { return c->send(p); },
                 [c](std::chrono::milliseconds t) { return c->receive(t); },
                 [c](const std::string& a, std::chrono::milliseconds t) { return c->receiveAddress(a, t); }, c};
         },
         [](const ServerProcess&, const TempDir&) { return std::vector<std::string>{}; }},
        {"SharedMemory", false,
         [](ServerProcess& s, const TempDir&, const std::vector<std::string>& extra) {
             std::vector<std::string> args{"--shm-commands"};
             args.insert(args.end(), extra.begin(), extra.end());
             s.launch(args);
             // The segment name carries the server's port, the same number the client below opens
             // its peer with.
             return s.waitForErr("  SHM command plane (segment Corvantine_" + std::to_string(s.port()) + ")\n", 20s);
         },
         [](const ServerProcess& s, const TempDir&) {
             auto c = std::make_shared<ShmPeer>(s.port());
             return TransportClient{
                 [c](const std::string& p) { return c->ok() && c->sendCommand(p); },
                 [c](std::chrono::milliseconds t) { return c->ok() ? c->receive(t) : std::nullopt; },
                 [c](const std::string& a, std::chrono::milliseconds t) {
                     // A peer that is not ok returns nothing at once and doesn't wait out the
                     // timeout.
                     return c->ok() ? c->receiveAddress(a, t) : std::nullopt;
                 },
                 c};
         },
         [](const ServerProcess&, const TempDir&) { return std::vector<std::string>{}; }},
    };
    return rows;
}

const CommandTransport& commandTransport(const std::string& name) {
    // Compares the text, case included, since name is a std::string. A name that matches no row
    // throws, so a misspelt transport can't pass as an empty result.
    for (const CommandTransport& t : commandTransports())
        if (name == t.name) return t;
    throw std::invalid_argument("no command transport " + name);
}

}  // namespace e2e
