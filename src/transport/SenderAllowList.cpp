#include "transport/SenderAllowList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sender_allow_list_file {
namespace {

// The 16-byte form of a numeric address: IPv4 as IPv4-mapped IPv6. False
// for anything else, host names included: the check never asks a resolver.
bool toMapped(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.find('\0') != std::string::npos) return false;
    in_addr a4{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out.fill(0);
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        return true;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(out.data(), &a6, 16);
        return true;
    }
    return false;
}

bool isMappedV4(const std::array<uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff;
}

bool inNetwork(const std::array<uint8_t, 16>& a, const SenderNetwork& n) {
    const int whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(a.data(), n.address.data(), size_t(whole)) != 0) return false;
    if (rest == 0) return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (a[size_t(whole)] & mask) == (n.address[size_t(whole)] & mask);
}

bool isLoopback(const std::array<uint8_t, 16>& a) {
    if (isMappedV4(a)) return a[12] == 127;
    static const std::array<uint8_t, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a == kLoop6;
}

}  // namespace
}  // namespace sender_allow_list_file

using namespace sender_allow_list_file;

std::string parseSenderNetwork(const std::string& text, SenderNetwork& out) {
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    SenderNetwork n;
    if (!toMapped(addr, n.address)) return "not an IPv4 or IPv6 address (ADDR or ADDR/PREFIX)";
    const bool v4 = addr.find(':') == std::string::npos;
    const int most = v4 ? 32 : 128;
    int prefix = most;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "the prefix is not a number of bits";
        prefix = std::atoi(p.c_str());
        if (prefix > most) return "the prefix is more than " + std::to_string(most) + " bits";
    }
    n.prefix = v4 ? prefix + 96 : prefix;
    out = n;
    return {};
}

bool isLoopbackSender(const std::string& ip) {
    std::array<uint8_t, 16> a{};
    return toMapped(ip, a) && isLoopback(a);
}

bool bindsBeyondLoopback(const std::string& bindAddress) {
    return bindAddress != "localhost" && !isLoopbackSender(bindAddress);
}

SenderAllowList::SenderAllowList(std::vector<SenderNetwork> allowed, bool boundBeyondLoopback)
    : mAllowed(std::move(allowed)), mBoundBeyondLoopback(boundBeyondLoopback) {}

bool SenderAllowList::admits(const std::string& ip) const {
    std::array<uint8_t, 16> a{};
    if (!toMapped(ip, a)) return false;
    if (isLoopback(a)) return true;
    return std::any_of(mAllowed.begin(), mAllowed.end(), [&](const SenderNetwork& n) { return inNetwork(a, n); });
}

std::string SenderAllowList::reason() const {
    if (mAllowed.empty() && mBoundBeyondLoopback) return "commands from other hosts need --allow ADDR[/PREFIX]";
    return "this sender is not in --allow";
}

std::vector<uint8_t> SenderAllowList::refusalFor(const std::string& ip) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto quiet = std::chrono::seconds(kRefusalQuietSeconds);
        Told* slot = nullptr;
        for (Told& t : mTold) {
            if (t.ip == ip) {
                if (now - t.at < quiet) return {};
                slot = &t;
                break;
            }
        }
        if (slot == nullptr) {
            mTold.erase(std::remove_if(mTold.begin(), mTold.end(), [&](const Told& t) { return now - t.at >= quiet; }),
                        mTold.end());
            if (mTold.size() >= kRememberedSenders) return {};
            mTold.push_back(Told{ip, now});
        } else {
            slot->at = now;
        }
    }
    const std::string why = reason();
    std::vector<uint8_t> out(64 + why.size());
    osc::OutboundPacketStream p(reinterpret_cast<char*>(out.data()), out.size());
    p << osc::BeginMessage("/fail") << "" << why.c_str() << osc::EndMessage;
    out.resize(p.Size());
    return out;
}

int32_t SenderAllowList::admitCallback(void* ctx, const uint8_t* ip, uint32_t ipLen, uint8_t* reply,
                                       uint32_t replyCap, uint32_t* replyLen) {
    auto* self = static_cast<SenderAllowList*>(ctx);
    const std::string sender(reinterpret_cast<const char*>(ip), ipLen);
    if (replyLen != nullptr) *replyLen = 0;
    if (self == nullptr || self->admits(sender)) return 1;
    const std::vector<uint8_t> refusal = self->refusalFor(sender);
    if (reply != nullptr && replyLen != nullptr && !refusal.empty() && refusal.size() <= replyCap) {
        std::memcpy(reply, refusal.data(), refusal.size());
        *replyLen = static_cast<uint32_t>(refusal.size());
    }
    return 0;
}
