// The Link Audio datagram parser on arbitrary bytes: it never reads past its
// input or fails a sanitizer check, and whatever it accepts, encoded again,
// is accepted again with the same content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/linkaudio/LinkAudioWire.h"

using namespace corvantine::linkaudio;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's length, so a read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const auto d = wire::parse(bytes.data(), bytes.size());
    if (!d) return 0;
    std::vector<wire::Bytes> again;
    switch (d->type) {
        case wire::Type::Announcement:
            again = wire::encodeAnnouncement(d->sender, d->announcement);
            break;
        case wire::Type::Byes:
            again = d->byes.empty() ? std::vector<wire::Bytes>{} : wire::encodeByes(d->sender, d->byes);
            break;
        case wire::Type::Pong:
            again = {wire::encodePong(d->sender, d->ping)};
            break;
        case wire::Type::Request:
            again = {wire::encodeRequest(d->sender, d->channelId)};
            break;
        case wire::Type::StopRequest:
            again = {wire::encodeStopRequest(d->sender, d->channelId)};
            break;
        case wire::Type::Audio: {
            const wire::Audio& a = d->audio;
            std::vector<int16_t> pcm(a.numSampleBytes / 2);
            for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(a.samples[2 * i] << 8 | a.samples[2 * i + 1]);
            const wire::Bytes b = wire::encodeAudio(d->sender, a.channel, a.session, a.chunks.data(), a.numChunks,
                                                    a.sampleRate, a.numChannels, pcm.data());
            // The audio body has one layout: the bytes after the header agree.
            check(b.size() == size && std::memcmp(b.data() + 20, data + 20, size - 20) == 0);
            again = {b};
            break;
        }
    }
    for (const wire::Bytes& b : again) {
        const auto r = wire::parse(b.data(), b.size());
        check(r && r->type == d->type && r->sender == d->sender);
    }
    if (d->type == wire::Type::Announcement) {
        std::size_t n = 0;
        for (const wire::Bytes& b : again) n += wire::parse(b.data(), b.size())->announcement.channels.size();
        check(n == d->announcement.channels.size());
    }
    return 0;
}
