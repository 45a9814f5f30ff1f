// The stream transports' framer on arbitrary bytes, arriving in arbitrary
// pieces: it hands out exactly the packets a plain reading of the
// length-prefixed stream finds, in order and whatever the cut of the reads,
// stops at the first length out of range, and never holds more than one
// packet's worth of bytes. The outbound half writes those packets back as
// exactly the bytes they were cut from, which the cutter reads back whole.
//
// The first input byte picks how the rest is cut into reads.

#include "cv_osc_stream_frames.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using corvantine_osc_net::stream::encodeFrame;
using corvantine_osc_net::stream::FrameCutter;
using corvantine_osc_net::stream::kMaxInboundFrame;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Packet {
    size_t offset;
    uint32_t len;
};

struct Reading {
    std::vector<Packet> packets;
    size_t badPrefixEnd = 0; // end of the first bad prefix; 0 when none
};

Reading readPlainly(const uint8_t* p, size_t n)
{
    Reading r;
    size_t off = 0;
    while (n - off >= 4) {
        const uint32_t len = uint32_t(p[off]) << 24 | uint32_t(p[off + 1]) << 16 | uint32_t(p[off + 2]) << 8 | p[off + 3];
        if (len == 0 || len > kMaxInboundFrame) {
            r.badPrefixEnd = off + 4;
            break;
        }
        if (n - off - 4 < len)
            break;
        r.packets.push_back({off + 4, len});
        off += 4 + size_t(len);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t cut = data[0] * 2654435761u + 1;
    // A copy of exactly the stream's length, so a read past it is caught.
    const std::vector<uint8_t> stream(data + 1, data + size);
    const Reading want = readPlainly(stream.data(), stream.size());

    FrameCutter frames;
    std::vector<std::vector<uint8_t>> got;
    size_t fed = 0;
    bool refused = false;
    while (fed < stream.size() && !refused) {
        // Reads of 1 byte up to the whole rest, as a socket may return them.
        cut = cut * 1103515245u + 12345u;
        size_t n = (cut >> 16) % 4 == 0 ? stream.size() - fed : 1 + (cut >> 8) % 97;
        if (n > stream.size() - fed)
            n = stream.size() - fed;
        // Each read in its own buffer, so nothing is read past it.
        const std::vector<uint8_t> piece(stream.begin() + fed, stream.begin() + fed + n);
        fed += n;
        refused = !frames.push(piece.data(), piece.size(), [&](const uint8_t* p, uint32_t len) {
            check(len > 0 && len <= kMaxInboundFrame);
            got.emplace_back(p, p + len);
        });
        // Refused exactly with the read that completes the first bad prefix.
        check(refused == (want.badPrefixEnd != 0 && fed >= want.badPrefixEnd));
        if (!refused)
            check(frames.pending() < 4 + size_t(kMaxInboundFrame));
    }
    check(got.size() == want.packets.size());
    for (size_t i = 0; i < got.size(); ++i) {
        check(got[i].size() == want.packets[i].len);
        check(std::memcmp(got[i].data(), stream.data() + want.packets[i].offset, got[i].size()) == 0);
    }
    frames.release();
    check(frames.pending() == 0);

    // The outbound half writes the packets back as the very bytes they were
    // cut from; and as those bytes cut into these packets, the cutter reads
    // what the encoder wrote back whole.
    std::vector<uint8_t> encoded;
    encoded.reserve(stream.size());
    for (const auto& p : got)
        encodeFrame(p.data(), uint32_t(p.size()), encoded);
    check(encoded.size() <= stream.size());
    check(encoded.empty() || std::memcmp(encoded.data(), stream.data(), encoded.size()) == 0);
    return 0;
}
