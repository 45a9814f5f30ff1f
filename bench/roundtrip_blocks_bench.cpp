// Round trips over loopback in blocks: "/sync" -> "/synced" and "/c_get" ->
// "/c_set" against a headless server at block 64, beside a plain UDP echo
// thread in this process, so the machine's own wake-up tail can be told from
// the server's share of it. Targets: median at most one block, and a p99 no
// more than one block above the echo's p99.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "OscTestCodec.h"
#include "ServerProcess.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace {

constexpr int kBlock = 64;
constexpr int kRate = 48000;
constexpr int kTrips = 2000;
constexpr double kBlockUs = 1e6 * kBlock / kRate;

// Answers every datagram with itself, until stopped.
class EchoThread {
public:
    EchoThread() {
        mFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin_port);
        timeval tv{0, 100000};
        setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        mThread = std::thread([this] {
            char buf[2048];
            while (!mStop.load()) {
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = recvfrom(mFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n > 0) sendto(mFd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~EchoThread() {
        mStop.store(true);
        mThread.join();
        close(mFd);
    }
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

struct Figures {
    double median = 0, p99 = 0;
};

struct Trip {
    int port;
    std::string request, reply;  // an empty reply: any datagram
    std::vector<double> blocks;
};

Figures figures(std::vector<double> blocks) {
    std::sort(blocks.begin(), blocks.end());
    if (blocks.empty()) return {};
    return {blocks[blocks.size() / 2], blocks[std::min(blocks.size() - 1, blocks.size() * 99 / 100)]};
}

// kTrips round trips of each request, taken in turn, so that every kind
// sees the same seconds of the machine: a burst of load lands on all of them.
void runTrips(e2e::UdpClient& client, std::vector<Trip>& kinds) {
    for (auto& k : kinds) k.blocks.reserve(kTrips);
    for (int i = 0; i < kTrips; ++i) {
        for (auto& k : kinds) {
            const auto t0 = std::chrono::steady_clock::now();
            client.send(k.port, k.request);
            const bool ok =
                k.reply.empty() ? bool(client.receive(1000ms)) : bool(client.receiveAddress(k.reply, 1000ms));
            if (ok)
                k.blocks.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                    kBlockUs);
            // Requests spread over the block, as a client's would be.
            std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * (i % 11)));
        }
    }
}

void BM_RoundTripsInBlocks(benchmark::State& state) {
    e2e::ServerProcess server;
    if (!server.start({"-z", std::to_string(kBlock), "-S", std::to_string(kRate)}, 20s, e2e::serverBinary())) {
        state.SkipWithError("server did not start");
        return;
    }
    EchoThread echo;
    e2e::UdpClient client;
    Figures e, s, c;
    for (auto _ : state) {
        std::vector<Trip> kinds{{echo.port(), Msg("/echo").i(1).bytes(), "", {}},
                                {server.port(), Msg("/sync").i(1).bytes(), "/synced", {}},
                                {server.port(), Msg("/c_get").i(0).bytes(), "/c_set", {}}};
        runTrips(client, kinds);
        e = figures(kinds[0].blocks);
        s = figures(kinds[1].blocks);
        c = figures(kinds[2].blocks);
    }
    state.counters["echo_p99"] = e.p99;
    state.counters["sync_median"] = s.median;
    state.counters["sync_p99"] = s.p99;
    state.counters["c_get_median"] = c.median;
    state.counters["c_get_p99"] = c.p99;
    std::printf("in blocks of %d at %d Hz (%.0f us):\n", kBlock, kRate, kBlockUs);
    std::printf("  echo   median %.2f p99 %.2f\n", e.median, e.p99);
    std::printf("  /sync  median %.2f p99 %.2f (p99 - echo p99 %.2f)\n", s.median, s.p99, s.p99 - e.p99);
    std::printf("  /c_get median %.2f p99 %.2f (p99 - echo p99 %.2f)\n", c.median, c.p99, c.p99 - e.p99);
    std::printf("  targets: median <= 1, p99 - echo p99 <= 1\n");
    server.stop();
}
BENCHMARK(BM_RoundTripsInBlocks)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
