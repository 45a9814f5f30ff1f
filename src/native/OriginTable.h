// Sender address <-> caller token for datagram transports.
//
// Rows are never removed; once all are in use a new sender takes the row
// whose last packet is the oldest, and the old token stops resolving.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

class OriginTable {
public:
    static constexpr uint32_t kSize = 1024;

    struct Entry {
        uint32_t token = 0;
        uint64_t lastSeen = 0;
        std::string ip;
        int port = 0;
    };

    // Called for every received packet, on the receiving thread.
    uint32_t intern(const std::string& ip, int port);
    // Leaves ip and port untouched when no row holds the token.
    bool resolve(uint32_t token, std::string& ip, int& port) const;

private:
    friend class OriginTableProbe;  // lets tests start the counter near its wrap

    uint32_t nextToken();

    std::array<Entry, kSize> mTable{};
    uint32_t mUsed = 0;
    uint32_t mCounter = 0;
    uint64_t mClock = 0;
    bool mWrapped = false;
    mutable std::mutex mMutex;
};
