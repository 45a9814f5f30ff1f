// The I/O library's OSC codec on arbitrary bytes: decoding never reads past
// its input or fails any sanitizer check, and a message it accepts encodes
// back into bytes that decode to the same message (floats compared by their
// bits, so NaN payloads count).

#include "osc_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace corvantine_osc::osc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's length, so a read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    (void)decode_packet_depth(bytes.data(), bytes.size(), 0);
    const auto message = decode(bytes.data(), bytes.size());
    if (!message)
        return 0;
    const std::vector<uint8_t> again = encode(message->address, message->args);
    const auto round = decode(again.data(), again.size());
    if (!round)
        std::abort();
    if (encode(round->address, round->args) != again)
        std::abort();
    return 0;
}
