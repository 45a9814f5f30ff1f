// "/sync" -> "/synced" round trips over every socket transport of the real
// server, side by side in one run: UDP, TCP, Unix stream and Unix datagram
// (median and 99th percentile). The server program is the one built next
// to this benchmark.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"
#include "SocketClients.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace {

// Times a request and its reply between a client socket and a freshly started server process, once
// per transport. Each benchmark starts its own server, waits until it is up, opens a matching
// client and wraps it in a Link, a pair of callbacks that hide how the transports differ. The
// shared loop then sends, waits and records one time per pass, derives the counters and stops the
// server. The callbacks capture by reference, so server and client must outlive the Link.
struct Link {
    std::function<bool(const std::string&)> send;
    std::function<bool()> awaitSynced;
};

void runRoundTrips(benchmark::State& state, e2e::ServerProcess& server, Link& link) {
    std::vector<double> us;
    int32_t id = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // A failed send short-circuits the wait, so the loop ends without sitting through the
        // reply timeout. The id rises with each pass but is not compared with the reply.
        if (!link.send(Msg("/sync").i(++id).bytes()) || !link.awaitSynced()) {
            state.SkipWithError("no /synced");
            break;
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // After a failure the passes timed so far are still summarised. With none, the indexing below
    // would read from an empty vector.
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        // For 2,000 samples the index is 2000 * 99 / 100 = 1980; the median above takes element
        // 1000, the upper of the two middle ones.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    server.stop();
}

bool launch(e2e::ServerProcess& s, const std::vector<std::string>& extra, const std::string& line) {
    s.launch(extra, e2e::serverBinary());
    // The two leading spaces and the line end are part of the match, so the callers' text must
    // equal the server's startup line exactly, port or path included.
    return s.waitForErr("  " + line + "\n", 20s);
}

std::string socketDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/corv-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

void removeDir(const std::string& d) {
    // socketDir falls back to "/tmp" itself when mkdtemp fails; without this check the recursive
    // delete would empty the shared directory.
    if (d == "/tmp") return;
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
}

void BM_SyncUdp(benchmark::State& state) {
    e2e::ServerProcess server;
    if (!server.start({}, 20s, e2e::serverBinary())) {
        state.SkipWithError("server did not start");
        return;
    }
    e2e::UdpClient client;
    Link link{[&](const std::string& p) { return client.send(server.port(), p); },
              [&] { return bool(client.receiveAddress("/synced", 1000ms)); }};
    runRoundTrips(state, server, link);
}

void BM_SyncTcp(benchmark::State& state) {
    e2e::ServerProcess server;
    // Picked before the launch because both the server's argument and the awaited line contain it.
    const int port = e2e::freeTcpPort();
    if (!launch(server, {"--tcp", std::to_string(port)},
                "TCP port " + std::to_string(port) + " (max 4 connections)")) {
        state.SkipWithError("server did not start");
        return;
    }
    e2e::StreamClient client;
    if (!client.connectTcp(port)) {
        state.SkipWithError("no connection");
        return;
    }
    Link link{[&](const std::string& p) { return client.send(p); },
              [&] { return bool(client.receiveAddress("/synced", 1000ms)); }};
    runRoundTrips(state, server, link);
}

void BM_SyncUnixStream(benchmark::State& state) {
    const std::string dir = socketDir();
    const std::string path = dir + "/cmd.sock";
    e2e::ServerProcess server;
    if (!launch(server, {"--uds", path}, "UDS stream socket " + path + " (max 4 connections)")) {
        state.SkipWithError("server did not start");
        removeDir(dir);
        return;
    }
    e2e::StreamClient client;
    if (client.connectUnix(path)) {
        Link link{[&](const std::string& p) { return client.send(p); },
                  [&] { return bool(client.receiveAddress("/synced", 1000ms)); }};
        runRoundTrips(state, server, link);
    } else {
        state.SkipWithError("no connection");
    }
    client.close();
    removeDir(dir);
}

void BM_SyncUnixDatagram(benchmark::State& state) {
    const std::string dir = socketDir();
    const std::string path = dir + "/cmd.sock";
    e2e::ServerProcess server;
    if (!launch(server, {"--uds-dgram", path}, "UDS dgram socket " + path)) {
        state.SkipWithError("server did not start");
        removeDir(dir);
        return;
    }
    {
        // The client gets a socket path of its own, since a datagram reply needs an address to go
        // to. The enclosing block destroys the client before its directory is removed.
        e2e::UnixDgramClient client(dir + "/client.sock");
        Link link{[&](const std::string& p) { return client.send(path, p); },
                  [&] { return bool(client.receiveAddress("/synced", 1000ms)); }};
        runRoundTrips(state, server, link);
    }
    removeDir(dir);
}

// A fixed count also spares the library's trial runs, each of which would start another server.
BENCHMARK(BM_SyncUdp)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncTcp)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncUnixStream)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncUnixDatagram)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
