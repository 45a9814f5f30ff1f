#pragma once

// A raw UDP socket on loopback for tests that watch or fake Link's discovery
// and Link Audio traffic, with readers for the discovery header and entries.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<uint8_t>;

class ProbeSocket {
public:
    // Port 20808 binds the wildcard beside Link's own group socket; any
    // other binds 127.0.0.1.
    explicit ProbeSocket(uint16_t port = 0);
    ~ProbeSocket();
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;

    uint16_t port() const;
    void joinDiscoveryGroup() const;
    void multicastFromLoopback() const;
    void sendTo(const Bytes& b, const char* addr, uint16_t port) const;
    void sendToDiscoveryGroup(const Bytes& b) const { sendTo(b, "224.76.78.75", 20808); }
    // The next datagram `want` accepts, with its source port.
    std::optional<Bytes> next(const std::function<bool(const Bytes&)>& want, std::chrono::milliseconds limit,
                              uint16_t* fromPort = nullptr) const;

private:
    int mFd = -1;
};

// A discovery message of `type` (1 ALIVE, 2 RESPONSE, 3 BYEBYE).
bool isDiscovery(const Bytes& b, uint8_t type);
std::array<uint8_t, 8> identOf(const Bytes& b);
// The value of a discovery payload entry.
std::optional<Bytes> discoveryEntry(const Bytes& b, const char* key);
// An `aep4` entry for 127.0.0.1:port.
Bytes loopbackAudioEntry(uint16_t port);

// UDP between two loopback ports as a tap on lo sees it, and datagrams sent
// as if from another socket's port: for tests of what a server does with a
// datagram forged in its peer's name. Both need raw sockets (CAP_NET_RAW,
// which a private network namespace of root has).
struct LoopbackDatagram {
    uint16_t from = 0, to = 0;
    Bytes payload;
};
class LoopbackTap {
public:
    LoopbackTap();
    ~LoopbackTap();
    LoopbackTap(const LoopbackTap&) = delete;
    LoopbackTap& operator=(const LoopbackTap&) = delete;
    // Empty when the raw sockets are there, else why not.
    const std::string& error() const { return mError; }
    // The next datagram on lo that `want` accepts.
    std::optional<LoopbackDatagram> next(const std::function<bool(const LoopbackDatagram&)>& want,
                                         std::chrono::milliseconds limit) const;
    // Sends `d.payload` from 127.0.0.1:d.from to 127.0.0.1:d.to.
    bool send(const LoopbackDatagram& d) const;

private:
    int mTap = -1, mRaw = -1;
    std::string mError;
};

}  // namespace e2e
