/*
 * Encodes and parses Link Audio datagrams. The encoders append big-endian fields through Writer,
 * starting with the shared header. parse checks size and magic, reads the header, then hands the
 * rest to parseAudio or to parseEntries, which gives parseValue a Reader confined to one entry's
 * value. No state is kept between calls, but parsed audio points into the caller's buffer, which
 * must outlive its use.
 */
#include "clock/linkaudio/LinkAudioWire.h"

#include <algorithm>
#include <cstring>

namespace corvantine::linkaudio::wire {

namespace {

constexpr uint8_t kMagic[8] = {'c', 'h', 'n', 'n', 'l', 's', 'v', 1};

// Puts the first character in the top byte, so that u32 sends them in reading order: "sess"
// becomes 0x73657373. The array length of 5 counts the terminating zero, so a key of another
// length does not compile.
constexpr uint32_t key(const char (&k)[5]) {
    return uint32_t(uint8_t(k[0])) << 24 | uint32_t(uint8_t(k[1])) << 16 | uint32_t(uint8_t(k[2])) << 8 |
           uint32_t(uint8_t(k[3]));
}
constexpr uint32_t kSess = key("sess");
constexpr uint32_t kPeerName = key("__pi");
constexpr uint32_t kChannels = key("auca");
constexpr uint32_t kPing = key("__ht");
constexpr uint32_t kByes = key("aucb");
constexpr uint32_t kChannelId = key("chid");

class Writer {
public:
    explicit Writer(Bytes& out) : mOut(out) {}
    void u8(uint8_t v) { mOut.push_back(v); }
    void u16(uint16_t v) { be(v, 2); }
    void u32(uint32_t v) { be(v, 4); }
    void u64(uint64_t v) { be(v, 8); }
    void id(const Id& v) { mOut.insert(mOut.end(), v.begin(), v.end()); }
    void str(const std::string& s) {
        u32(uint32_t(s.size()));
        mOut.insert(mOut.end(), s.begin(), s.end());
    }
    void entry(uint32_t k, uint32_t size) {
        u32(k);
        u32(size);
    }

private:
    void be(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) mOut.push_back(uint8_t(v >> (8 * i)));
    }
    Bytes& mOut;
};

// Reads within [p, end); every read past the end fails and sticks.
class Reader {
public:
    Reader(const uint8_t* p, const uint8_t* end) : mP(p), mEnd(end) {}
    bool ok() const { return mOk; }
    bool atEnd() const { return mP == mEnd; }
    std::size_t left() const { return std::size_t(mEnd - mP); }
    const uint8_t* pos() const { return mP; }
    uint64_t be(int n) {
        if (!take(std::size_t(n))) return 0;
        uint64_t v = 0;
        // take has already moved mP past the field, so negative offsets reach back into it. The
        // bytes 01 02 give 1 << 8 | 2 = 258.
        for (int i = 0; i < n; ++i) v = v << 8 | mP[i - n];
        return v;
    }
    uint8_t u8() { return uint8_t(be(1)); }
    uint16_t u16() { return uint16_t(be(2)); }
    uint32_t u32() { return uint32_t(be(4)); }
    uint64_t u64() { return be(8); }
    Id id() {
        Id v{};
        if (take(8)) std::memcpy(v.data(), mP - 8, 8);
        return v;
    }
    std::string str() {
        const uint32_t n = u32();
        // After a failed length read n is 0, yet take(0) still fails because mOk is false. A huge
        // n is refused before any string is built.
        if (!take(n)) return {};
        return std::string(reinterpret_cast<const char*>(mP - n), n);
    }
    bool take(std::size_t n) {
        // A refused read leaves mP in place and clears mOk for good, so callers may read several
        // fields and test ok() once.
        if (!mOk || left() < n) return mOk = false;
        mP += n;
        return true;
    }

private:
    const uint8_t* mP;
    const uint8_t* mEnd;
    bool mOk = true;
};

// Writes 8 + 1 + 1 + 2 + 8 = 20 bytes, which is kHeaderSize. The zero is the group; parse refuses
// any other value.
void header(Bytes& out, Type type, uint8_t ttl, const Id& sender) {
    out.insert(out.end(), kMagic, kMagic + 8);
    Writer w(out);
    w.u8(uint8_t(type));
    w.u8(ttl);
    w.u16(0);
    w.id(sender);
}

Bytes idMessage(Type type, uint8_t ttl, const Id& sender, uint32_t k, const Id& value) {
    Bytes out;
    header(out, type, ttl, sender);
    Writer w(out);
    w.entry(k, 8);
    w.id(value);
    return out;
}

// One value of a known key: it must use exactly its stated size.
bool parseValue(Datagram& d, uint32_t k, Reader r, bool& known) {
    // Stays true unless no branch matches. An unknown key then succeeds with its bytes unread, and
    // parseEntries steps over it.
    known = true;
    switch (d.type) {
        case Type::Announcement:
            if (k == kSess) {
                d.announcement.session = r.id();
            } else if (k == kPeerName) {
                d.announcement.peerName = r.str();
            } else if (k == kChannels) {
                const uint32_t n = r.u32();
                // Each entry needs at least 12 bytes: a count beyond the data
                // is refused before anything is reserved for it.
                if (!r.ok() || n > r.left() / 12) return false;
                // The 12 bytes are a name length and an id, so 30 bytes left allow a count of 2 at
                // most. A name running past the value makes the later reads fail, which the final
                // ok() test catches.
                std::vector<ChannelEntry> list(n);
                for (auto& c : list) {
                    c.name = r.str();
                    c.id = r.id();
                }
                d.announcement.channels = std::move(list);
            } else if (k == kPing) {
                d.announcement.ping = int64_t(r.u64());
            } else {
                known = false;
            }
            break;
        case Type::Byes:
            if (k == kByes) {
                const uint32_t n = r.u32();
                if (!r.ok() || n > r.left() / 8) return false;
                d.byes.resize(n);
                for (auto& id : d.byes) id = r.id();
            } else {
                known = false;
            }
            break;
        case Type::Pong:
            if (k == kPing)
                d.ping = int64_t(r.u64());
            else
                known = false;
            break;
        case Type::Request:
        case Type::StopRequest:
            if (k == kChannelId)
                d.channelId = r.id();
            else
                known = false;
            break;
        case Type::Audio:
            return false;
    }
    return !known || (r.ok() && r.atEnd());
}

// Walks key, size and value until the bytes end exactly. With 3 stray bytes left the key read
// fails, and then even take(0) does, so the message is refused. Of repeated keys the last wins.
bool parseEntries(Datagram& d, Reader r) {
    uint32_t seen = 0;
    while (!r.atEnd()) {
        const uint32_t k = r.u32();
        const uint32_t size = r.u32();
        const uint8_t* value = r.pos();
        if (!r.take(size)) return false;
        bool known = false;
        if (!parseValue(d, k, Reader(value, value + size), known)) return false;
        if (known) {
            // 1 marks the session, channel id or a pong's ping, 2 the peer name, 4 a list. An
            // announcement's ping sets nothing and so stays optional; its other three entries add
            // up to 7.
            if (k == kSess || k == kChannelId || (k == kPing && d.type == Type::Pong)) seen |= 1;
            if (k == kPeerName) seen |= 2;
            if (k == kChannels || k == kByes) seen |= 4;
        }
    }
    // The entries a message cannot do without.
    switch (d.type) {
        case Type::Announcement:
            return seen == 7;
        case Type::Byes:
            return seen == 4;
        default:
            return seen == 1;
    }
}

bool parseAudio(Datagram& d, Reader r) {
    Audio& a = d.audio;
    a.channel = r.id();
    a.session = r.id();
    const uint32_t numChunks = r.u32();
    // Tested before the loop because a.chunks has room for kMaxChunks and no more. Failed reads
    // inside the loop are caught by the ok() test after it.
    if (!r.ok() || numChunks == 0 || numChunks > kMaxChunks) return false;
    uint64_t frames = 0;
    for (uint32_t i = 0; i < numChunks; ++i) {
        Chunk& c = a.chunks[i];
        c.count = r.u64();
        c.frames = r.u16();
        c.beat = int64_t(r.u64());
        c.tempo = int64_t(r.u64());
        // A chunk without frames or with no forward tempo spans no beats,
        // yet the datagram holds together: it reaches the input, which
        // refuses and counts it, and the other chunks play.
        frames += c.frames;
    }
    a.numChunks = numChunks;
    const uint8_t codec = r.u8();
    a.sampleRate = r.u32();
    a.numChannels = r.u8();
    const uint16_t n = r.u16();
    if (!r.ok() || codec != kCodecPcm16 || a.sampleRate == 0 || a.numChannels == 0) return false;
    // The samples must match the chunks and end with the datagram: 100 stereo frames need 100 * 2
    // * 2 = 400 bytes.
    if (uint64_t(n) != frames * a.numChannels * 2 || r.left() != n) return false;
    a.samples = r.pos();
    a.numSampleBytes = n;
    return true;
}

}  // namespace

std::optional<Datagram> parse(const uint8_t* data, std::size_t size) {
    // The size test comes first, which keeps the magic comparison and the header reads within the
    // data.
    if (size < kHeaderSize || size > kMaxDatagram || !std::equal(kMagic, kMagic + 8, data)) return std::nullopt;
    Reader r(data + 8, data + size);
    Datagram d;
    const uint8_t type = r.u8();
    d.ttl = r.u8();
    if (r.u16() != 0 || type < 1 || type > 6) return std::nullopt;
    d.type = Type(type);
    d.sender = r.id();
    const bool ok = d.type == Type::Audio ? parseAudio(d, r) : parseEntries(d, r);
    if (!ok) return std::nullopt;
    return d;
}

std::vector<Bytes> encodeAnnouncement(const Id& sender, const Announcement& a) {
    // Payload without channels and ping: 16 for the session entry, 12 plus the text for the name
    // entry, 12 for the list's key, size and count. A 3-byte name gives 43.
    const std::size_t fixed = 16 + 8 + 4 + a.peerName.size() + 12;
    std::vector<Bytes> out;
    std::size_t next = 0;
    // The body runs at least once, so a node without channels still announces its session and
    // name, with a count of 0.
    do {
        const std::size_t ping = out.empty() && a.ping ? 16 : 0;
        std::size_t used = fixed + ping;
        std::size_t end = next;
        // Always at least one channel per datagram, so the loop ends.
        while (end < a.channels.size() &&
               (end == next || used + 12 + a.channels[end].name.size() <= kAnnouncementBudget))
            used += 12 + a.channels[end++].name.size();
        Bytes d;
        header(d, Type::Announcement, 5, sender);
        Writer w(d);
        w.entry(kSess, 8);
        w.id(a.session);
        w.entry(kPeerName, uint32_t(4 + a.peerName.size()));
        w.str(a.peerName);
        // The bytes the loop added for channels, plus 4 for the count. Names of 5 and 3 bytes add
        // 17 + 15 = 32, so the entry states 36.
        w.entry(kChannels, uint32_t(used - fixed - ping + 4));
        w.u32(uint32_t(end - next));
        for (std::size_t i = next; i < end; ++i) {
            w.str(a.channels[i].name);
            w.id(a.channels[i].id);
        }
        if (ping) {
            w.entry(kPing, 8);
            w.u64(uint64_t(*a.ping));
        }
        out.push_back(std::move(d));
        next = end;
    } while (next < a.channels.size());
    return out;
}

std::vector<Bytes> encodeByes(const Id& sender, const std::vector<Id>& channels) {
    std::vector<Bytes> out;
    // A full datagram takes 20 + 8 + 4 + 8 * 146 = 1200 bytes, exactly kMaxDatagram. 300 ids go
    // out as 146, 146 and 8; an empty list yields no datagram.
    for (std::size_t next = 0; next < channels.size(); next += kMaxByeIds) {
        const std::size_t n = std::min(kMaxByeIds, channels.size() - next);
        Bytes d;
        header(d, Type::Byes, 5, sender);
        Writer w(d);
        w.entry(kByes, uint32_t(4 + 8 * n));
        w.u32(uint32_t(n));
        for (std::size_t i = 0; i < n; ++i) w.id(channels[next + i]);
        out.push_back(std::move(d));
    }
    return out;
}

Bytes encodePong(const Id& sender, int64_t ping) {
    Bytes out;
    header(out, Type::Pong, 5, sender);
    Writer w(out);
    w.entry(kPing, 8);
    w.u64(uint64_t(ping));
    return out;
}

Bytes encodeRequest(const Id& sender, const Id& channel) {
    return idMessage(Type::Request, kRequestTtl, sender, kChannelId, channel);
}

Bytes encodeStopRequest(const Id& sender, const Id& channel) {
    return idMessage(Type::StopRequest, 0, sender, kChannelId, channel);
}

Bytes encodeAudio(const Id& sender, const Id& channel, const Id& session, const Chunk* chunks, std::size_t numChunks,
                  uint32_t sampleRate, uint8_t numChannels, const int16_t* samples) {
    std::size_t frames = 0;
    for (std::size_t i = 0; i < numChunks; ++i) frames += chunks[i].frames;
    const std::size_t numSamples = frames * numChannels;
    Bytes out;
    // 48 is the header (20), two ids (16), the chunk count (4) and the fields from codec to sample
    // size (8); 26 is one chunk, 8 + 2 + 8 + 8.
    out.reserve(48 + 26 * numChunks + 2 * numSamples);
    header(out, Type::Audio, 0, sender);
    Writer w(out);
    w.id(channel);
    w.id(session);
    w.u32(uint32_t(numChunks));
    for (std::size_t i = 0; i < numChunks; ++i) {
        w.u64(chunks[i].count);
        w.u16(chunks[i].frames);
        w.u64(uint64_t(chunks[i].beat));
        w.u64(uint64_t(chunks[i].tempo));
    }
    w.u8(kCodecPcm16);
    w.u32(sampleRate);
    w.u8(numChannels);
    // This field has 16 bits, and parse refuses datagrams over kMaxDatagram. The caller must cut
    // its audio to fit.
    w.u16(uint16_t(2 * numSamples));
    for (std::size_t i = 0; i < numSamples; ++i) w.u16(uint16_t(samples[i]));
    return out;
}

std::string clipName(const std::string& name) {
    if (name.size() <= kMaxNameBytes) return name;
    // name[n] is the first byte dropped. If a two-byte character sits at 255 and 256, name[256] is
    // a continuation byte, so n falls to 255 and the character goes whole.
    std::size_t n = kMaxNameBytes;
    // Back off continuation bytes to the start of the cut sequence.
    while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

}  // namespace corvantine::linkaudio::wire
