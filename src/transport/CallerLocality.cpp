/*
 * Answers whether a reply address belongs to a client on this machine, by asking the installed
 * transport about the token the address carries.
 */
#include "transport/CallerLocality.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "lanes/ReplyRing.h"
#include "synth/server/QX_FileAccess.h"
#include "transport/IOscTransport.h"

namespace caller_locality_file {
namespace {

std::atomic<IOscTransport*> gTransport{nullptr};

bool callerIsLocal(const ReplyAddress* caller) {
    if (caller == nullptr || caller->mReplyFunc != osc_reply_to_ring_buffer) return true;
    // The token itself travels in the data pointer's value, so the pointer is never dereferenced.
    const uint32_t token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(caller->mReplyData));
    if (token == 0) return true;
    IOscTransport* transport = gTransport.load(std::memory_order_acquire);
    return transport == nullptr || transport->callerIsLocal(token);
}

}  // namespace
}  // namespace caller_locality_file

bool isLoopbackPeer(const std::string& ip) {
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void installCallerLocality(IOscTransport* transport) {
    // Stored before the callback is registered, because the callback counts every caller as local
    // while the pointer is null.
    caller_locality_file::gTransport.store(transport, std::memory_order_release);
    QX_SetCallerIsLocal(caller_locality_file::callerIsLocal);
}
