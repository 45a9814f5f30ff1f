// The Link Audio datagrams against hand-written bytes: the three worked
// examples byte for byte, the sizes and splits of the others, the name cut,
// and one mutation per way a datagram can be malformed.

#include <gtest/gtest.h>

#include <string>

#include "clock/linkaudio/LinkAudioWire.h"

namespace link_audio_wire_test {

namespace {

using namespace corvantine::linkaudio;
using wire::Bytes;

// Checks the datagram encoders and the parser against fixed bytes. The hex strings spell out the
// layout: the encoders must reproduce them, and the parser must read the same fields back. Two of
// the later tests patch these vectors at fixed offsets, so a change to the layout or to the
// vectors also shifts what those cases hit. The datagrams share a 20-byte header: seven magic
// bytes and a version byte, then type, ttl, a two-byte group and the eight-byte sender.
const Id kNode = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const Id kWireSession = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
const Id kChannel = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};

// Keeps the hex digits only, so the vectors can be spaced by field. An odd digit left at the end
// is dropped without an error, which makes a mistyped vector come out short.
Bytes hex(std::string s) {
    Bytes out;
    std::string digits;
    // The cast matters because isxdigit is undefined for a negative char.
    for (char c : s)
        if (std::isxdigit(uint8_t(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// After the header comes one entry: the key at 20, its big-endian size at 24 and the eight-byte id
// at 28, for 36 bytes in all.
const char* kRequestHex = "63686e6e6c737601 04 05 0000 1112131415161718 63686964 00000008 c1c2c3c4c5c6c7c8";
// Audio has no keyed entries, only fixed positions: channel 20, session 28, chunk count 36, the
// 26-byte chunk 40 to 65 (its frame count at 48, its tempo at 58), codec 66, sample rate 67,
// channels 71, sample byte count 72 and samples from 74. The malformed cases patch these offsets.
const char* kAudioHex =
    "63686e6e6c737601 06 00 0000 1112131415161718 c1c2c3c4c5c6c7c8 5152535455565758 00000001"
    "0000000000000007 0002 000000000016e360 000000000007a120 01 0000bb80 02 0008 0001 ffff 1234 8000";
// Entries start at 20 (session), 36 (peer name), 50 (channel list) and 78 (ping). Inside the list
// the count is at 58 and the first name's length at 62.
const char* kAnnouncementHex =
    "63686e6e6c737601 01 05 0000 1112131415161718 73657373 00000008 5152535455565758"
    "5f5f7069 00000006 00000002 4162 61756361 00000014 00000001 00000004 4d61696e c1c2c3c4c5c6c7c8"
    "5f5f6874 00000008 0102030405060708";

Bytes stereoExample() {
    const wire::Chunk chunk{7, 2, 1500000, 500000};
    // Two stereo frames. Both signs and the lowest value are there so that a wrong byte order or a
    // lost sign shows: 0x1234 must go out as 12 34, and -32768 as 80 00.
    const int16_t samples[] = {1, -1, 0x1234, -32768};
    return wire::encodeAudio(kNode, kChannel, kWireSession, &chunk, 1, 48000, 2, samples);
}

// Strings carry a four-byte length, so "Ab" makes a 6-byte entry. The list takes 4 bytes for its
// count, then 4 + 4 + 8 for "Main" and its id, which gives the size 0x14.
wire::Announcement exampleAnnouncement() {
    wire::Announcement a;
    a.session = kWireSession;
    a.peerName = "Ab";
    a.channels = {{"Main", kChannel}};
    a.ping = 0x0102030405060708;
    return a;
}

TEST(LinkAudioWire, WorkedExamplesEncodeAndDecodeByteForByte) {
    EXPECT_EQ(wire::encodeRequest(kNode, kChannel), hex(kRequestHex));
    EXPECT_EQ(stereoExample(), hex(kAudioHex));
    const auto ann = wire::encodeAnnouncement(kNode, exampleAnnouncement());
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_EQ(ann[0], hex(kAnnouncementHex));

    Bytes b = hex(kAudioHex);
    auto d = wire::parse(b.data(), b.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, wire::Type::Audio);
    EXPECT_EQ(d->sender, kNode);
    EXPECT_EQ(d->audio.channel, kChannel);
    EXPECT_EQ(d->audio.session, kWireSession);
    ASSERT_EQ(d->audio.numChunks, 1u);
    EXPECT_EQ(d->audio.chunks[0], (wire::Chunk{7, 2, 1500000, 500000}));
    EXPECT_EQ(d->audio.sampleRate, 48000u);
    EXPECT_EQ(d->audio.numChannels, 2u);
    EXPECT_EQ(d->audio.numSampleBytes, 8u);
    // The samples are not copied: the pointer leads into the parsed buffer, past 48 fixed bytes
    // and one 26-byte chunk. The buffer has to outlive the result, which is why the result is
    // parsed anew once b is reassigned.
    EXPECT_EQ(d->audio.samples, b.data() + 74);

    b = hex(kAnnouncementHex);
    d = wire::parse(b.data(), b.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->announcement.session, kWireSession);
    EXPECT_EQ(d->announcement.peerName, "Ab");
    EXPECT_EQ(d->announcement.channels, (std::vector<wire::ChannelEntry>{{"Main", kChannel}}));
    EXPECT_EQ(d->announcement.ping, 0x0102030405060708);

    b = hex(kRequestHex);
    d = wire::parse(b.data(), b.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, wire::Type::Request);
    EXPECT_EQ(d->ttl, 5);
    EXPECT_EQ(d->channelId, kChannel);
}

TEST(LinkAudioWire, OtherMessagesHaveTheirSizesAndSplits) {
    // Stop and pong differ from the request only where the layout says.
    Bytes stop = hex(kRequestHex);
    // Byte 8 is the type and byte 9 the ttl. A stop is type 5 with ttl 0 and still names its
    // channel.
    stop[8] = 5;
    stop[9] = 0;
    EXPECT_EQ(wire::encodeStopRequest(kNode, kChannel), stop);
    EXPECT_EQ(wire::encodePong(kNode, 0x0102030405060708),
              hex("63686e6e6c737601 03 05 0000 1112131415161718 5f5f6874 00000008 0102030405060708"));

    // With a five-byte name and a ping: 81 bytes without a channel, 97 with
    // one of four bytes.
    wire::Announcement bare;
    bare.session = kWireSession;
    bare.peerName = "Peer5";
    bare.ping = 42;
    auto ann = wire::encodeAnnouncement(kNode, bare);
    ASSERT_EQ(ann.size(), 1u);
    // 20 for the header, 16 for the session, 17 for the name, 12 for the empty channel list and 16
    // for the ping. The list entry is written even with no channels.
    EXPECT_EQ(ann[0].size(), 81u);
    wire::Announcement one = bare;
    one.channels = {{"Main", kChannel}};
    EXPECT_EQ(wire::encodeAnnouncement(kNode, one).at(0).size(), 97u);
    // Five 256-byte names split 4 + 1; the ping rides in the first only.
    wire::Announcement big = bare;
    // Each of these channels takes 4 + 256 + 8 = 268 bytes. Four on top of the 81 make 1,153; a
    // fifth would make 1,421, over the bound checked below.
    for (int i = 0; i < 5; ++i) big.channels.push_back({std::string(256, char('a' + i)), Id{uint8_t(i)}});
    ann = wire::encodeAnnouncement(kNode, big);
    ASSERT_EQ(ann.size(), 2u);
    std::vector<wire::ChannelEntry> joined;
    for (std::size_t i = 0; i < ann.size(); ++i) {
        EXPECT_LE(ann[i].size(), 1196u);
        auto d = wire::parse(ann[i].data(), ann[i].size());
        ASSERT_TRUE(d);
        EXPECT_EQ(d->announcement.ping.has_value(), i == 0);
        EXPECT_EQ(d->announcement.peerName, "Peer5");
        EXPECT_EQ(d->announcement.channels.size(), i == 0 ? 4u : 1u);
        for (auto& c : d->announcement.channels) joined.push_back(c);
    }
    // Comparing the joined list also proves that the split keeps the channels' order and neither
    // loses nor repeats one.
    EXPECT_EQ(joined, big.channels);

    // Byes: 146 ids fill 1,200 bytes exactly; the 147th goes alone.
    std::vector<Id> ids(147);
    // Distinct ids, so that the check of the second datagram can tell the last one, {146, 0, 9},
    // from its neighbours.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = Id{uint8_t(i), uint8_t(i >> 8), 9};
    const auto byes = wire::encodeByes(kNode, ids);
    ASSERT_EQ(byes.size(), 2u);
    // 20 for the header, 8 for key and size, 4 for the count, then 146 x 8 = 1,168.
    EXPECT_EQ(byes[0].size(), 1200u);
    EXPECT_EQ(byes[1].size(), 40u);
    auto d = wire::parse(byes[1].data(), byes[1].size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->byes, std::vector<Id>{ids[146]});
    EXPECT_EQ(wire::encodeByes(kNode, {kChannel}),
              std::vector<Bytes>{hex("63686e6e6c737601 02 05 0000 1112131415161718 61756362 0000000c 00000001 "
                                     "c1c2c3c4c5c6c7c8")});

    // Full datagrams as a sender cuts them: 251 mono frames, 576 bytes.
    std::vector<int16_t> pcm(502, -2);
    const wire::Chunk mono{1, 251, 0, 500000};
    // 48 fixed bytes, 26 for the chunk and 251 x 2 for the samples.
    EXPECT_EQ(wire::encodeAudio(kNode, kChannel, kWireSession, &mono, 1, 44100, 1, pcm.data()).size(), 576u);
    const wire::Chunk three[] = {{1, 100, 0, 500000}, {2, 20, 2000, 500000}, {3, 5, -4000, 400000}};
    const Bytes stereo = wire::encodeAudio(kNode, kChannel, kWireSession, three, 3, 48000, 2, pcm.data());
    // The sample bytes follow from the sum over the chunks: 100 + 20 + 5 = 125 frames, times 2
    // channels, times 2 bytes.
    EXPECT_EQ(stereo.size(), 48u + 78u + 500u);
    d = wire::parse(stereo.data(), stereo.size());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->audio.numChunks, 3u);
    // The last chunk has a negative third field and its own tempo, so a lost sign or a tempo
    // shared between chunks would show.
    EXPECT_EQ(d->audio.chunks[2], three[2]);
}

TEST(LinkAudioWire, NamesAreCutAtACharacterBoundary) {
    const std::string ascii(300, 'x');
    EXPECT_EQ(wire::clipName(ascii).size(), 256u);
    // A two-byte character straddling byte 256 goes whole.
    std::string straddle(255, 'x');
    straddle += "\xc3\xa9" "tail";
    // A plain cut at 256 would keep the first byte of the character and leave invalid UTF-8.
    EXPECT_EQ(wire::clipName(straddle), std::string(255, 'x'));
    // Three-byte characters ending exactly at 256 stay.
    std::string dashes;
    for (int i = 0; i < 90; ++i) dashes += "\xe2\x80\x94";
    // The 90 characters are 270 bytes. 85 whole ones take 255, and the 86th would need bytes up to
    // 258.
    EXPECT_EQ(wire::clipName(dashes).size(), 255u);
    EXPECT_EQ(wire::clipName("short"), "short");
}

TEST(LinkAudioWire, MalformedDatagramsAreRefused) {
    const Bytes audio = hex(kAudioHex);
    const Bytes ann = hex(kAnnouncementHex);
    const Bytes request = hex(kRequestHex);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Overwrites bytes in a copy, so the length stays the same and each case starts from the
    // unaltered vector. The patch must fit inside it.
    auto with = [](Bytes b, std::size_t at, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + std::ptrdiff_t(at));
        return b;
    };
    auto plus = [](Bytes b, std::initializer_list<uint8_t> v) {
        b.insert(b.end(), v);
        return b;
    };
    // Each case breaks one rule and leaves the rest valid, so a refusal points at that rule. A
    // size of 9 at offset 27 runs past the 8 bytes left; with one byte appended the entry fits,
    // and only the fixed size of its key is wrong.
    std::vector<Case> cases = {
        {"version byte", with(request, 7, {2})},
        {"magic", with(request, 0, {'C'})},
        {"type 0", with(request, 8, {0})},
        {"type 7", with(request, 8, {7})},
        {"group not 0", with(request, 11, {1})},
        {"entry size past the end", with(request, 27, {9})},
        {"known key of the wrong size", plus(with(request, 27, {9}), {0})},
        {"request without chid", with(request, 20, {'c', 'h', 'i', 'x'})},
        {"announcement string past its entry", with(ann, 44, {0, 0, 0, 7})},
        {"announcement list count beyond the data", with(ann, 58, {0, 0, 0, 2})},
        {"announcement huge list count", with(ann, 58, {0xff, 0xff, 0xff, 0xff})},
        {"channel name past the list", with(ann, 62, {0, 0, 0, 9})},
        {"announcement without sess", with(ann, 20, {'s', 'e', 's', 'x'})},
        {"byes count beyond the data", hex("63686e6e6c737601 02 05 0000 1112131415161718 61756362 0000000c 00000002 "
                                           "c1c2c3c4c5c6c7c8")},
        {"audio with 0 chunks", with(audio, 36, {0, 0, 0, 0})},
        {"audio with more chunks than present", with(audio, 36, {0, 0, 0, 2})},
        {"audio codec 0", with(audio, 66, {0})},
        {"audio codec 2", with(audio, 66, {2})},
        {"audio with 0 channels", with(audio, 71, {0})},
        {"audio with sample rate 0", with(audio, 67, {0, 0, 0, 0})},
        {"audio chunk with 0 frames", with(audio, 48, {0, 0})},
        {"audio N not frames x channels x 2", with(audio, 72, {0, 6})},
        {"audio with one trailing byte", plus(audio, {0})},
    };
    // Every truncation of every valid vector, but the announcement cut right
    // before its ping, which is a whole announcement without one.
    for (const Bytes* v : {&audio, &ann, &request})
        for (std::size_t n = 0; n < v->size(); ++n)
            if (v != &ann || n != 78) cases.push_back({"truncated", Bytes(v->begin(), v->begin() + std::ptrdiff_t(n))});
    // 1,201 bytes: an announcement padded with an unknown entry.
    Bytes big = plus(ann, {'z', 'z', 'z', 'z', 0, 0, 0x04, 0x4b});
    big.resize(1201, 0);
    cases.push_back({"1,201 bytes", big});
    // 94 bytes, 8 for key and size, and 0x44a = 1,098 of padding make 1,200, the largest accepted.
    // The refused one above has a matching entry size too, so only its total length can be at
    // fault.
    Bytes largest = plus(ann, {'z', 'z', 'z', 'z', 0, 0, 0x04, 0x4a});
    largest.resize(1200, 0);
    EXPECT_TRUE(wire::parse(largest.data(), largest.size()));
    for (const Case& c : cases) EXPECT_FALSE(wire::parse(c.bytes.data(), c.bytes.size())) << c.what;

    // What is lenient on purpose: a chunk that spans no beats is the
    // input's to refuse and count, unknown keys are skipped, the last of a
    // repeated key wins.
    for (const Bytes& b : {with(audio, 58, {0, 0, 0, 0, 0, 0, 0, 0}), with(audio, 58, {0xff})}) {
        const auto a = wire::parse(b.data(), b.size());
        ASSERT_TRUE(a);
        // The first variant has tempo 0. The second sets only the top byte to 0xff, which is
        // negative because the field is a signed 64-bit number.
        EXPECT_LE(a->audio.chunks[0].tempo, 0);
    }
    Bytes unknown = plus(request, {'z', 'z', 'z', 'z', 0, 0, 0, 1, 7});
    EXPECT_TRUE(wire::parse(unknown.data(), unknown.size()));
    Bytes twice = plus(request, {'c', 'h', 'i', 'd', 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    auto d = wire::parse(twice.data(), twice.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->channelId, (Id{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace

}  // namespace link_audio_wire_test
