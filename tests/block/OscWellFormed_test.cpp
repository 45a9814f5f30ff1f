// The whole-packet check at the engine's door: what every reader behind it
// may rely on, and the legacy forms the synthesis world still reads.

#include <gtest/gtest.h>

#include <string>

#include "OscTestCodec.h"
#include "block/OscWellFormed.h"

using osc_test::Msg;
using osc_test::str;
using osc_test::word;

namespace osc_well_formed_test {

namespace {

// The size comes from the string and not from a terminator, so packets with embedded zeros, and
// ones cut at an odd length, reach the check byte for byte.
bool ok(const std::string& p) { return osc_packet_well_formed(reinterpret_cast<const uint8_t*>(p.data()), p.size()); }

// Each pass makes the previous result the only element of a new bundle, so `levels` is the number
// of bundle heads around `inner`; 0 returns it unchanged.
std::string nest(std::string inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = osc_test::bundle({inner});
    return inner;
}

// An integer inside `levels` nested arrays.
std::string nestedArrays(int levels) {
    // Brackets occupy the tag string only and carry no argument bytes, so a single integer word
    // completes the packet at any depth: two levels give the tags ",[[i]]".
    return str("/x") + str("," + std::string(size_t(levels), '[') + "i" + std::string(size_t(levels), ']')) + word(1);
}

}  // namespace

// The depth cases sit right on the limit and pair with the refusals in the next test: 64 bundles
// pass and 65 fail, 63 arrays pass and 64 fail. Move both sides together if a limit changes.
TEST(OscWellFormed, AcceptsWholePacketsAndTheWorldsLegacyForms) {
    const std::string tone = Msg("/s_new").s("tone").i(1000).i(0).i(0).f(0.5f).bytes();
    const std::string all = Msg("/x").i(1).f(2.f).h(3).d(4.0).s("five").b("six").tag('T').tag('F').tag('N')
                                .tag('I').tag('[').i(7).tag(']').bytes();
    const struct {
        const char* name;
        std::string packet;
    } cases[] = {
        {"every tag", all},
        {"address only", str("/status")},
        {"no arguments", Msg("/sync").bytes()},
        {"untagged arguments", Msg("/n_free").untagged().i(1).i(2).bytes()},
        {"command number", Msg(9).s("tone").i(1).bytes()},
        {"negative command number", Msg(-247).s("tone").i(1).bytes()},
        {"empty blob", Msg("/d_recv").b("").bytes()},
        {"bytes after the last argument", Msg("/sync").i(1).bytes() + "ab"},
        {"bundle", osc_test::bundle({tone, Msg("/sync").i(2).bytes()})},
        {"empty bundle", osc_test::bundle({})},
        {"63 bundles deep", nest(tone, 63)},
        {"64 bundles deep: the top one is level 0", nest(tone, 64)},
        {"63 arrays deep", nestedArrays(63)},
        {"blob carrying a packet", Msg("/schedule").h(1).b(tone).bytes()},
    };
    for (const auto& c : cases) EXPECT_TRUE(ok(c.packet)) << c.name;
}

TEST(OscWellFormed, RefusesEveryLengthThatRunsPastItsPacket) {
    // The first blob claims 0x73696e65 bytes while only eight follow its size word. A reader that
    // trusted the size would look for the second blob far outside the packet.
    const std::string lying = str("/clock/tempo/set") + str(",bb") + word(0x73696e65) + "abcd" + word(0);
    std::string unevenAddress = str("/clock/tempo/set");
    // The address is exactly 16 characters, so its terminator takes a whole extra word of four
    // zeros. Overwriting the last one keeps the string terminated and spoils only the padding.
    unevenAddress.back() = 'x';
    std::string unevenText = Msg("/x").s("ab").bytes();
    unevenText.back() = 'y';
    std::string bundleLie = osc_test::bundle({Msg("/sync").bytes()});
    // A bundle head is 16 bytes, eight of "#bundle" with its zero and eight of time tag, so offset
    // 16 holds the first element's size.
    bundleLie.replace(16, 4, word(4096));
    std::string emptyElement = osc_test::bundle({Msg("/sync").bytes()});
    // The zero size follows a valid element, so the check has to look at each size word, not just
    // the first.
    emptyElement += word(0);
    const struct {
        const char* name;
        std::string packet;
    } cases[] = {
        {"empty", ""},
        {"blob longer than the packet, then another", lying},
        {"blob longer than the packet", str("/x") + str(",b") + word(9) + "abcd"},
        {"blob size with its sign bit", str("/x") + str(",b") + word(0x80000004u) + "abcd"},
        {"blob padding missing", str("/x") + str(",b") + word(3) + "abc"},
        {"address without terminator", std::string("/clock/tempo")},
        {"address padding not zero", unevenAddress + str(",i") + word(1)},
        {"string padding not zero", unevenText},
        {"string without terminator", str("/x") + str(",s") + "abcd"},
        {"tags without terminator", str("/x") + ",iii"},
        {"integer missing", str("/x") + str(",ii") + word(1)},
        {"double cut short", str("/x") + str(",d") + word(1)},
        {"unknown tag", str("/x") + str(",q") + word(1)},
        {"array left open", str("/x") + str(",[i") + word(1)},
        {"array closed unopened", str("/x") + str(",]")},
        {"short command number", std::string("\0\0\0", 3)},
        // Read as a number, its arguments are read too: one the tags name
        // but the packet lacks is refused, as after a text address.
        {"negative command number, integer missing", word(0xffffff1fu) + str(",i")},
        {"bundle head cut", std::string("#bundle\0\0\0\0\0", 12)},
        {"bundle element longer than the bundle", bundleLie},
        {"bundle element of size 0", emptyElement},
        {"bundle size word cut", osc_test::bundle({}) + "ab"},
        {"bundle element malformed", osc_test::bundle({lying})},
        {"65 bundles deep", nest(Msg("/sync").bytes(), 65)},
        {"64 arrays deep", nestedArrays(64)},
    };
    for (const auto& c : cases) EXPECT_FALSE(ok(c.packet)) << c.name;
}

}  // namespace osc_well_formed_test
