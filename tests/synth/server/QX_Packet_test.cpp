#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplyAddress.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace packet_test {

namespace {

template <int N>
std::string bytes(qxpacket<N>& p)
{
    return std::string(p.data(), p.size());
}

TEST(QxPacket, TriggerMessageIsTwentyFourBytesOfBigEndianWords)
{
    small_qxpacket p;
    p.adds("/tr");
    p.maketags(4);
    p.addtag('i');
    p.addtag('i');
    p.addtag('f');
    p.addi(1000);
    p.addi(7);
    p.addf(0.5f);
    const std::string expected("/tr\0,iif\0\0\0\0"
                               "\x00\x00\x03\xe8"
                               "\x00\x00\x00\x07"
                               "\x3f\x00\x00\x00",
                               24);
    EXPECT_EQ(bytes(p), expected);
}

TEST(QxPacket, StringsAndTagsPadToWholeWords)
{
    struct Case {
        const char* text;
        size_t size; // bytes taken by the padded text
    };
    // A text whose length is a multiple of 4 is followed by a whole zero word.
    const Case cases[] = {{"", 4}, {"abc", 4}, {"/n_go", 8}, {"abcd", 8}, {"/d_removed", 12}};
    for (const Case& c : cases) {
        small_qxpacket p;
        p.adds(c.text);
        ASSERT_EQ(p.size(), c.size) << c.text;
        EXPECT_EQ(bytes(p), std::string(c.text) + std::string(c.size - std::string(c.text).size(), '\0'));
    }

    // ",ii" (a node reply without values) takes one word; ",iiiii" and
    // ",iiiiiii" take two.
    for (int tags : {3, 6, 8}) {
        small_qxpacket p;
        p.maketags(tags);
        for (int i = 1; i < tags; ++i)
            p.addtag('i');
        EXPECT_EQ(p.size(), static_cast<size_t>((tags + 4) & ~3)) << tags;
        EXPECT_EQ(p.data()[0], ',');
        EXPECT_EQ(p.data()[p.size() - 1], '\0') << "tag string must stay terminated";
    }
}

TEST(QxPacket, WideValuesAndBlobs)
{
    small_qxpacket p;
    p.addii(0x0102030405060708LL);
    p.addd(1.0);
    const uint8 blob[5] = {1, 2, 3, 4, 5};
    p.addb(blob, 5);
    const std::string expected("\x01\x02\x03\x04\x05\x06\x07\x08"
                               "\x3f\xf0\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00\x05"
                               "\x01\x02\x03\x04\x05\x00\x00\x00",
                               28);
    EXPECT_EQ(bytes(p), expected);
}

TEST(QxPacket, ItemThatDoesNotFitThrowsAndLeavesTheMessage)
{
    qxpacket<16> p;
    p.adds("/abcdefg"); // 12 bytes
    p.addi(1);          // 16: full
    const std::string before = bytes(p);
    EXPECT_THROW(p.addi(2), std::runtime_error);
    EXPECT_THROW(p.adds("x"), std::runtime_error);
    EXPECT_THROW(p.addd(1.0), std::runtime_error);
    const uint8 b[1] = {9};
    EXPECT_THROW(p.addb(b, 1), std::runtime_error);
    EXPECT_THROW(p.maketags(2), std::runtime_error);
    EXPECT_EQ(bytes(p), before);

    try {
        p.addi(3);
        ADD_FAILURE() << "no overflow reported";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "buffer overflow");
    }

}

// A tag past the count maketags reserved would overwrite the string's
// terminator or the words the arguments start at: a reply that is not
// OSC, which a client reads as garbage or crashes on. It is refused, with
// the count in the words, for every count and however much room the
// padding or the buffer would leave.
TEST(QxPacket, NoTypeTagPassesTheCountMaketagsReserved)
{
    for (int count : {1, 2, 3, 4, 5, 8, 14}) {
        SCOPED_TRACE(count);
        small_qxpacket p;
        p.adds("/x");
        p.maketags(count);
        for (int i = 1; i < count; ++i)
            p.addtag('i');
        const std::string before = bytes(p);
        try {
            p.addtag('i');
            ADD_FAILURE() << "a tag past the count was taken";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "addtag: more type tags than maketags(" + std::to_string(count) + ") reserved, the comma included");
        }
        EXPECT_EQ(bytes(p), before);
        EXPECT_EQ(p.data()[p.size() - 1], '\0') << "the tag string stays terminated";
    }
    small_qxpacket none;
    EXPECT_THROW(none.addtag('i'), std::logic_error) << "no tag without a tag string";
}

void replyA(ReplyAddress*, char*, int) {}
void replyB(ReplyAddress*, char*, int) {}

ReplyAddress hostAddress(uintptr_t token, ReplyFunc f)
{
    ReplyAddress a{};
    a.mProtocol = kWeb;
    a.mReplyFunc = f;
    a.mReplyData = reinterpret_cast<void*>(token);
    return a;
}

TEST(ReplyAddressOrder, IdentityIgnoresReplyFunctionAndOrdersByFieldsThenToken)
{
    EXPECT_TRUE(hostAddress(5, replyA) == hostAddress(5, replyB));
    EXPECT_FALSE(hostAddress(5, replyA) == hostAddress(6, replyA));

    // The host's callers differ only by token, so the client set is ordered by it
    // (compared unsigned: a token with the top bit set sorts last).
    std::set<ReplyAddress> clients{hostAddress(~uintptr_t(0), replyA), hostAddress(9, replyA),
                                   hostAddress(2, replyB), hostAddress(9, replyB)};
    ASSERT_EQ(clients.size(), 3u);
    auto it = clients.begin();
    EXPECT_EQ(reinterpret_cast<uintptr_t>((it++)->mReplyData), 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>((it++)->mReplyData), 9u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>((it++)->mReplyData), ~uintptr_t(0));

    // Earlier fields decide before the token: address bytes (unsigned), port,
    // socket, protocol.
    ReplyAddress lowBytes = hostAddress(100, replyA);
    ReplyAddress highBytes = hostAddress(1, replyA);
    reinterpret_cast<unsigned char*>(highBytes.mAddressPlaceholder)[0] = 0x80;
    EXPECT_TRUE(lowBytes < highBytes);
    ReplyAddress port = hostAddress(1, replyA);
    port.mPort = -1;
    EXPECT_TRUE(port < lowBytes) << "ports compare signed";
    ReplyAddress udp = hostAddress(100, replyA);
    udp.mProtocol = kUDP;
    EXPECT_TRUE(udp < hostAddress(1, replyA));
}

} // namespace

} // namespace packet_test
