/*
 * Bounds what is sent to an address that has not yet shown it receives, so that a made-up sender
 * address cannot draw large replies. Each datagram received earns its sender credit, and each
 * reply spends it. A reply the credit cannot cover is replaced by a notice carrying a number, and
 * a "/sync" with that number from the same address and port lifts the limit. Unproven and proven
 * senders sit in two bounded tables under one mutex, the least recently used leaving first.
 */
#include "transport/UdpReplyBudget.h"

#include <sys/random.h>

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <cstring>
#include <random>

#include "transport/SenderAllowList.h"

namespace udp_reply_budget_file {
namespace {

// The count must be 1 to 63, as a shift by 64 is undefined; the callers pass constants from 13 to
// 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4: a keyed hash that no one without the key can compute for an
// input of their choosing, from outputs seen for others.
uint64_t sipHash(const std::array<uint64_t, 2>& k, const uint8_t* in, size_t len) {
    uint64_t v0 = 0x736f6d6570736575ULL ^ k[0];
    uint64_t v1 = 0x646f72616e646f6dULL ^ k[1];
    uint64_t v2 = 0x6c7967656e657261ULL ^ k[0];
    uint64_t v3 = 0x7465646279746573ULL ^ k[1];
    const auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Bytes are joined lowest first by shifts, so the hash does not depend on the machine's
        // byte order.
        for (int b = 0; b < 8; ++b) m |= uint64_t(in[i + size_t(b)]) << (8 * b);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The length's low byte takes the top eight bits and the tail, at most 7 bytes, the rest. For
    // 15 bytes, one whole word is mixed above and 7 bytes join the length here.
    uint64_t last = uint64_t(len) << 56;
    for (size_t i = 0; i < len % 8; ++i) last |= uint64_t(in[whole + i]) << (8 * i);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The space keeps address and port apart: without it, an address ending in 1 with port 2345 would
// share a key with one ending in 12 with port 345.
std::string keyOf(const std::string& ip, int port) { return ip + " " + std::to_string(port); }

// "/sync" ",i" and its number, the whole datagram.
constexpr char kSyncHead[] = "/sync\0\0\0,i\0\0";
// Twelve bytes of head and four of number.
constexpr size_t kSyncBytes = 16;

int32_t numberAt(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

}  // namespace
}  // namespace udp_reply_budget_file

UdpReplyBudget::UdpReplyBudget(NowFn now) : mNow(now) {
    // The key is drawn once and never changes, so a number stays valid for this object's life
    // without being stored.
    if (::getrandom(mKey.data(), sizeof mKey, 0) != ssize_t(sizeof mKey)) {
        std::random_device seed;
        for (uint64_t& k : mKey) k = (uint64_t(seed()) << 32) ^ seed();
    }
}

uint64_t UdpReplyBudget::wireBytes(const std::string& ip, uint32_t size) {
    // An IPv4 sender reported in its mapped form still sends IPv4.
    const bool v6 = ip.find(':') != std::string::npos && ip.rfind("::ffff:", 0) != 0;
    // Headers count too: 20 bytes of IPv4 or 40 of IPv6, and 8 of UDP. A 100-byte payload costs
    // 128 or 148.
    return uint64_t(size) + (v6 ? 48 : 28);
}

int32_t UdpReplyBudget::proofOf(const std::string& ip, int port) const {
    const std::string key = udp_reply_budget_file::keyOf(ip, port);
    const uint64_t h = udp_reply_budget_file::sipHash(mKey, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // Keeping 31 bits makes the number non-negative, and 0 becomes 1, so it lies between 1 and
    // 2147483647.
    const int32_t n = int32_t(h & 0x7fffffff);
    return n == 0 ? 1 : n;
}

void UdpReplyBudget::received(const std::string& ip, int port, const uint8_t* osc, uint32_t size) {
    using namespace udp_reply_budget_file;
    if (isThisHost(ip, SenderClaim::Datagram)) return;
    const std::string key = keyOf(ip, port);
    // The size is compared first, so the 16 bytes are there before any is read.
    const bool proof = size == kSyncBytes && std::memcmp(osc, kSyncHead, 12) == 0 && numberAt(osc + 12) == proofOf(ip, port);
    std::lock_guard<std::mutex> lock(mMutex);
    if (isProven(key)) return;
    if (proof) {
        prove(key);
        return;
    }
    Sender& s = senderOf(key);
    s.credit += kFactor * wireBytes(ip, size);
}

bool UdpReplyBudget::mayCarry(const std::string& ip, int port, const uint8_t* osc, uint32_t size,
                              std::vector<uint8_t>* notice) {
    notice->clear();
    if (isThisHost(ip, SenderClaim::Datagram)) return true;
    const std::string key = udp_reply_budget_file::keyOf(ip, port);
    std::lock_guard<std::mutex> lock(mMutex);
    if (isProven(key)) return true;
    Sender& s = senderOf(key);
    const uint64_t cost = wireBytes(ip, size);
    if (s.credit >= cost) {
        s.credit -= cost;
        return true;
    }
    std::vector<uint8_t> told = noticeFor(ip, port, osc, size);
    const uint64_t toldCost = wireBytes(ip, uint32_t(told.size()));
    const Clock::time_point now = mNow();
    // A notice is paid for when credit allows, else sent free once per quiet time. With 300 credit
    // over IPv4, a 1000-byte reply (1028) is held; a 160-byte notice (188) leaves 112, and the
    // next such reply within the quiet time gets silence.
    if (s.credit >= toldCost)
        s.credit -= toldCost;
    else if (s.told && now - s.toldAt < kNoticeQuiet)
        return false;
    s.told = true;
    s.toldAt = now;
    *notice = std::move(told);
    return false;
}

bool UdpReplyBudget::proven(const std::string& ip, int port) {
    std::lock_guard<std::mutex> lock(mMutex);
    return isProven(udp_reply_budget_file::keyOf(ip, port));
}

UdpReplyBudget::Sender& UdpReplyBudget::senderOf(const std::string& key) {
    auto it = mSenders.find(key);
    if (it != mSenders.end()) {
        // Splicing moves the entry to the front without invalidating the iterator stored in the
        // row.
        mSenderOrder.splice(mSenderOrder.begin(), mSenderOrder, it->second.order);
        return it->second;
    }
    if (mSenders.size() >= kSenders) {
        // The map row goes first, because its key is read from the list entry removed next.
        mSenders.erase(mSenderOrder.back());
        mSenderOrder.pop_back();
    }
    mSenderOrder.push_front(key);
    Sender& s = mSenders[key];
    s.order = mSenderOrder.begin();
    return s;
}

// The caller holds mMutex. A hit also counts as use, so traffic either way keeps a sender proven.
bool UdpReplyBudget::isProven(const std::string& key) {
    auto it = mProven.find(key);
    if (it == mProven.end()) return false;
    mProvenOrder.splice(mProvenOrder.begin(), mProvenOrder, it->second);
    return true;
}

// The key must not be proven already, or the order list would hold it twice; received checks that
// under the same lock. A sender pushed out falls back to credit and can prove itself again with
// the same number.
void UdpReplyBudget::prove(const std::string& key) {
    if (auto it = mSenders.find(key); it != mSenders.end()) {
        mSenderOrder.erase(it->second.order);
        mSenders.erase(it);
    }
    if (mProven.size() >= kProven) {
        mProven.erase(mProvenOrder.back());
        mProvenOrder.pop_back();
    }
    mProvenOrder.push_front(key);
    mProven[key] = mProvenOrder.begin();
}

std::vector<uint8_t> UdpReplyBudget::noticeFor(const std::string& ip, int port, const uint8_t* osc,
                                               uint32_t size) const {
    // The address of what was held back (a reply's, or a notification's).
    std::string address(reinterpret_cast<const char*>(osc), strnlen(reinterpret_cast<const char*>(osc), size));
    // A bundle, which starts with '#', fails this test, so its notice names no address.
    if (address.size() > 64 || address.empty() || address[0] != '/') address = "";
    const std::string why = "held back: a reply of " + std::to_string(size) +
                            " bytes; send \"/sync\" with the number that follows from this address, or use TCP";
    // With the address held to 64 characters, the message takes at most 200 bytes: 16 of head and
    // type tags, 68 of address, 112 of text and 4 of number.
    char buf[256];
    ::osc::OutboundPacketStream p(buf, sizeof buf);
    p << ::osc::BeginMessage("/fail") << address.c_str() << why.c_str() << ::osc::int32(proofOf(ip, port))
      << ::osc::EndMessage;
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(p.Data()),
                                reinterpret_cast<const uint8_t*>(p.Data()) + p.Size());
}
