#include "transport/CallerLocality.h"

#include <atomic>

#include "lanes/ReplyRing.h"
#include "synth/server/QX_FileAccess.h"
#include "transport/IOscTransport.h"

namespace caller_locality_file {
namespace {

std::atomic<IOscTransport*> gTransport{nullptr};

bool callerIsLocal(const ReplyAddress* caller) {
    if (caller == nullptr || caller->mReplyFunc != osc_reply_to_ring_buffer) return true;
    const uint32_t token = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(caller->mReplyData));
    if (token == 0) return true;
    IOscTransport* transport = gTransport.load(std::memory_order_acquire);
    return transport == nullptr || transport->callerIsLocal(token);
}

}  // namespace
}  // namespace caller_locality_file

void installCallerLocality(IOscTransport* transport) {
    caller_locality_file::gTransport.store(transport, std::memory_order_release);
    QX_SetCallerIsLocal(caller_locality_file::callerIsLocal);
}
