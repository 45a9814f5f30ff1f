/*
 * Gives each sender address a non-zero number and turns that number back into the address, so a
 * reply needs to carry only the number. A received packet enters through intern, which finds or
 * fills a row, and resolve takes the way back. noteReply reads replies on their way out and sets
 * or clears a hold from them. The public methods lock mMutex, directly or through setHold, while
 * nextToken and applyHold expect it locked already. The mutex is not recursive, so code that holds
 * it must not call a public method.
 */
#include "transport/OriginTable.h"

#include "transport/NotifyRelease.h"

#include <cstring>

// The search ends: rows hold at most 1024 tokens, so after a wrap at most that many candidates,
// and zero, are passed over.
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
    // A count of packets, not a time. It advances under the lock, so no two packets share a value
    // and the smallest lastSeen is the oldest.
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
        // At most half the rows are held, so an unheld one exists.
        row = kSize;
        for (uint32_t i = 0; i < kSize; ++i) {
            if (mTable[i].holds != 0) continue;
            // kSize stands for "none chosen yet" and is tested first, so mTable[kSize] is never
            // read.
            if (row == kSize || mTable[i].lastSeen < mTable[row].lastSeen) row = i;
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
    // The row was new or unheld, so mHeldRows stays right without a change.
    e.holds = 0;
    return token;
}

// Counts a row only when its holds go from 0 to something or back. With 512 rows held, an unheld
// row is refused and left as it was, while a held row going from bit 1 to bits 1 and 2 still
// succeeds.
bool OriginTable::applyHold(Entry& e, uint32_t holds, bool on) {
    const uint32_t next = on ? (e.holds | holds) : (e.holds & ~holds);
    if (e.holds == 0 && next != 0) {
        if (mHeldRows >= kMaxHeldRows) return false;
        ++mHeldRows;
    } else if (e.holds != 0 && next == 0) {
        --mHeldRows;
    }
    e.holds = next;
    return true;
}

bool OriginTable::setHold(uint32_t token, uint32_t holds, bool on) {
    if (token == 0) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mUsed; ++i) {
        Entry& e = mTable[i];
        if (e.token == token) return applyHold(e, holds, on);
    }
    return false;
}

bool OriginTable::setHoldOf(const std::string& ip, int port, uint32_t holds, bool on) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mUsed; ++i) {
        Entry& e = mTable[i];
        if (e.port == port && e.ip == ip) return applyHold(e, holds, on);
    }
    return false;
}

void OriginTable::clearHolds(uint32_t holds) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Clearing cannot be refused, since the limit is tested only when a row becomes held.
    for (uint32_t i = 0; i < mUsed; ++i) (void)applyHold(mTable[i], holds, false);
}

bool OriginTable::isHeld(uint32_t token) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mUsed; ++i) {
        if (mTable[i].token == token) return mTable[i].holds != 0;
    }
    return false;
}

void OriginTable::noteReply(uint32_t token, const uint8_t* data, uint32_t size) {
    if (token == 0) return;
    switch (notifyConfirmationOf(data, size)) {
        case NotifyConfirmation::Registered: setHold(token, kHoldServerNotify, true); break;
        case NotifyConfirmation::Unregistered: setHold(token, kHoldServerNotify, false); break;
        case NotifyConfirmation::None: break;
    }
}

bool OriginTable::releaseHold(uint32_t token, uint32_t holds) {
    if (token == 0) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mUsed; ++i) {
        Entry& e = mTable[i];
        if (e.token != token) continue;
        // Read before the bits go, under the same lock: of two threads releasing the same bits,
        // only one gets true unless they are set again in between.
        const bool had = (e.holds & holds) != 0;
        (void)applyHold(e, holds, false);
        return had;
    }
    return false;
}

uint32_t OriginTable::tokenOf(const std::string& ip, int port) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (uint32_t i = 0; i < mUsed; ++i) {
        // lastSeen is left alone, so asking for a token does not save its row from being taken.
        if (mTable[i].port == port && mTable[i].ip == ip) return mTable[i].token;
    }
    return 0;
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
