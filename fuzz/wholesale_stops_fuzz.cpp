// The check that names a command stopping every client's work, on arbitrary
// bytes: it runs on every received packet before the packet is checked
// whole, so it must read inside the packet's bytes only (each input sits in
// a heap block of exactly its size), and name one of its own commands or
// none.

#include "transport/WholesaleStops.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// The engine's log is not linked: a found command is only named.
std::atomic<bool> g_nrt_egress_drained{false};
int cv_log(const char*, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    const std::vector<uint8_t> exact(data, data + size);
    const char* named = findWholesaleStop(exact.data(), static_cast<uint32_t>(size));
    if (named != nullptr && named[0] != '/')
        std::abort();
    return 0;
}
