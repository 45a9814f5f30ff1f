#include "OriginTable.h"

uint32_t OriginTable::nextToken() {
    for (;;) {
        mCounter += 1;
        if (mCounter == 0) {
            // 0 means "no caller"; after the wrap a long-lived row may still
            // hold a small token, which must not be issued twice.
            mWrapped = true;
            continue;
        }
        if (!mWrapped) return mCounter;
        bool held = false;
        for (uint32_t i = 0; i < mUsed; ++i) {
            if (mTable[i].token == mCounter) {
                held = true;
                break;
            }
        }
        if (!held) return mCounter;
    }
}

uint32_t OriginTable::intern(const std::string& ip, int port) {
    std::lock_guard<std::mutex> lock(mMutex);
    const uint64_t now = ++mClock;
    for (uint32_t i = 0; i < mUsed; ++i) {
        Entry& e = mTable[i];
        if (e.port == port && e.ip == ip) {
            e.lastSeen = now;
            return e.token;
        }
    }
    uint32_t row;
    if (mUsed < kSize) {
        row = mUsed++;
    } else {
        row = 0;
        for (uint32_t i = 1; i < kSize; ++i) {
            if (mTable[i].lastSeen < mTable[row].lastSeen) row = i;
        }
        // Released before the next token is chosen, so that after a wrap
        // the token being replaced does not count as held.
        mTable[row].token = 0;
    }
    const uint32_t token = nextToken();
    Entry& e = mTable[row];
    e.token = token;
    e.lastSeen = now;
    e.ip = ip;
    e.port = port;
    return token;
}

bool OriginTable::resolve(uint32_t token, std::string& ip, int& port) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mUsed; ++i) {
        if (mTable[i].token == token) {
            ip = mTable[i].ip;
            port = mTable[i].port;
            return true;
        }
    }
    return false;
}
