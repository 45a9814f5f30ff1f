/*
 * Decides whether a sender's address may command the server, and limits how often a refused one is
 * answered and logged. admit is the way in: it asks admits, and on a refusal lets refusalFor
 * choose between an answer and a silent count. Addresses of both families are compared as 16
 * bytes. The allowed networks never change after construction and are read without a lock, while
 * the memory of refused senders is guarded by mMutex.
 */
#include "transport/SenderAllowList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <oscpack/osc/OscOutboundPacketStream.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace sender_allow_list_file {
namespace {

bool inNetwork(const HostAddress& a, const SenderNetwork& n) {
    const int whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(a.data(), n.address.data(), size_t(whole)) != 0) return false;
    // Needed before the index below: a prefix of 128 gives 16 whole bytes, and a[16] would be past
    // the end.
    if (rest == 0) return true;
    const uint8_t mask = uint8_t(0xff << (8 - rest));
    return (a[size_t(whole)] & mask) == (n.address[size_t(whole)] & mask);
}

void writeLines(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        // Text and newline go out in one call, so another thread's output cannot fall between
        // them.
        const std::string whole = l + "\n";
        std::fputs(whole.c_str(), stderr);
    }
    if (!lines.empty()) std::fflush(stderr);
}

}  // namespace
}  // namespace sender_allow_list_file

using namespace sender_allow_list_file;

std::string parseSenderNetwork(const std::string& text, SenderNetwork& out) {
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    SenderNetwork n;
    if (!parseHostAddress(addr, n.address)) return "not an IPv4 or IPv6 address (ADDR or ADDR/PREFIX)";
    const bool v4 = addr.find(':') == std::string::npos;
    const int most = v4 ? 32 : 128;
    int prefix = most;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        // Three digits at most keep atoi from overflowing, and signs or spaces are turned away;
        // 999 gets through to the range test.
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "the prefix is not a number of bits";
        prefix = std::atoi(p.c_str());
        if (prefix > most) return "the prefix is more than " + std::to_string(most) + " bits";
    }
    // The mapped form puts 96 fixed bits before an IPv4 address, so /8 becomes 104. Even /0
    // becomes 96 and covers IPv4 senders only.
    n.prefix = v4 ? prefix + 96 : prefix;
    out = n;
    return {};
}

bool isLoopbackSender(const std::string& ip) {
    HostAddress a{};
    return parseHostAddress(ip, a) && isLoopbackHostAddress(a);
}

bool isThisHost(const std::string& ip, SenderClaim claim) {
    HostAddress a{};
    if (!parseHostAddress(ip, a)) return false;
    if (isLoopbackHostAddress(a)) return true;
    // Over datagrams this host's own IPv6 address therefore needs a matching --allow network to be
    // admitted.
    if (claim == SenderClaim::Datagram && !isMappedIpv4(a)) return false;
    return HostAddresses::shared().isOwn(a);
}

bool bindsBeyondLoopback(const std::string& bindAddress) {
    // "localhost" is a name and not a numeric address, so it is compared as text. Other text that
    // does not parse counts as reaching beyond loopback.
    return bindAddress != "localhost" && !isLoopbackSender(bindAddress);
}

bool isLoopbackAddress(const std::string& a) { return !bindsBeyondLoopback(a); }

SenderAllowList::SenderAllowList(std::vector<SenderNetwork> allowed, bool boundBeyondLoopback)
    : mAllowed(std::move(allowed)), mBoundBeyondLoopback(boundBeyondLoopback) {}

SenderAllowList::~SenderAllowList() {
    std::vector<std::string> lines;
    for (const Told& t : mTold)
        if (t.held != 0) lines.push_back(line(t));
    writeLines(lines);
}

bool SenderAllowList::admits(const std::string& ip, SenderClaim claim) const {
    HostAddress a{};
    if (!parseHostAddress(ip, a)) return false;
    if (isThisHost(ip, claim)) return true;
    return std::any_of(mAllowed.begin(), mAllowed.end(), [&](const SenderNetwork& n) { return inNetwork(a, n); });
}

std::string SenderAllowList::reason() const {
    // line() makes its choice by the same test, so the log and the answer agree on the cause.
    if (mAllowed.empty() && mBoundBeyondLoopback) return "commands from other hosts need --allow ADDR[/PREFIX]";
    return "this sender is not in --allow";
}

std::string SenderAllowList::line(const Told& t) const {
    std::string out = "[osc] refused " + t.ip + " (" + t.via + "): " +
                      (mAllowed.empty() && mBoundBeyondLoopback ? "other hosts need --allow" : "not in --allow");
    // Reads the count, so a caller must build the line before setting held to 0.
    if (t.held != 0) out += "; " + std::to_string(t.held) + " more refused since the last line";
    return out;
}

// A sender refused at 0, 1, 2 and 6 seconds is answered and logged at 0, counted at 1 and 2, and
// answered again at 6 with a line that tells of 2 more.
std::vector<uint8_t> SenderAllowList::refusalFor(const std::string& ip, const char* via) {
    const Clock::time_point now = Clock::now();
    const auto quiet = std::chrono::seconds(kRefusalQuietSeconds);
    // Filled under the lock but written after it is released, so a slow stderr does not hold up
    // other refusals.
    std::vector<std::string> lines;
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // What senders that went quiet were refused is told once their
        // interval is over, whoever knocks next.
        Told* slot = nullptr;
        // Runs to the end even after the sender is found, because other entries may have counts
        // due for the log.
        for (Told& t : mTold) {
            if (t.ip == ip) {
                slot = &t;
            } else if (t.held != 0 && now - t.at >= quiet) {
                lines.push_back(line(t));
                t.held = 0;
                // The new time keeps this entry remembered for another interval; if its sender
                // knocks within it, that is counted and not answered.
                t.at = now;
            }
        }
        if (slot != nullptr && now - slot->at < quiet) {
            ++slot->held;
        } else if (slot != nullptr) {
            // Only the pointer is kept, so the text must live as long as the entry.
            slot->via = via;
            lines.push_back(line(*slot));
            slot->held = 0;
            slot->at = now;
            tell = true;
        } else {
            // Makes room by dropping senders whose interval is over and whose refusals are all
            // logged. Nothing points into the vector here, since slot is null on this branch.
            mTold.erase(std::remove_if(mTold.begin(), mTold.end(),
                                       [&](const Told& t) { return t.held == 0 && now - t.at >= quiet; }),
                        mTold.end());
            if (mTold.size() >= kRememberedSenders) {
                // The first unnamed refusal starts the interval, and later ones only add to the
                // count.
                if (mUnnamed++ == 0) mUnnamedSince = now;
            } else {
                mTold.push_back(Told{ip, now, via, 0});
                lines.push_back(line(mTold.back()));
                tell = true;
            }
        }
        if (mUnnamed != 0 && now - mUnnamedSince >= quiet) {
            lines.push_back("[osc] refused " + std::to_string(mUnnamed) +
                            " more from senders not named here: " + std::to_string(kRememberedSenders) +
                            " others were refused within " + std::to_string(kRefusalQuietSeconds) + " s");
            mUnnamed = 0;
        }
    }
    writeLines(lines);
    if (!tell) return {};
    const std::string why = reason();
    // Address, type tags, the empty string and padding need at most 20 bytes beyond the reason, so
    // the stream cannot run out of room and throw.
    std::vector<uint8_t> out(64 + why.size());
    osc::OutboundPacketStream p(reinterpret_cast<char*>(out.data()), out.size());
    p << osc::BeginMessage("/fail") << "" << why.c_str() << osc::EndMessage;
    out.resize(p.Size());
    return out;
}

int32_t SenderAllowList::admit(const uint8_t* ip, uint32_t ipLen, SenderClaim claim, const char* via,
                               uint8_t* reply, uint32_t replyCap, uint32_t* replyLen) {
    const std::string sender(reinterpret_cast<const char*>(ip), ipLen);
    // Cleared first, so the caller reads 0 on each path that gives no answer.
    if (replyLen != nullptr) *replyLen = 0;
    if (admits(sender, claim)) return 1;
    const std::vector<uint8_t> refusal = refusalFor(sender, via);
    // An answer larger than the caller's buffer is left out whole. The sender stays refused and
    // still counts as told.
    if (reply != nullptr && replyLen != nullptr && !refusal.empty() && refusal.size() <= replyCap) {
        std::memcpy(reply, refusal.data(), refusal.size());
        *replyLen = static_cast<uint32_t>(refusal.size());
    }
    return 0;
}
