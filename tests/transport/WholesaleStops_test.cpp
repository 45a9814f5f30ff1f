// Which packets hold a command that sweeps away every client's work, as
// the log line names it; and that reading a packet stays inside its bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "OscTestCodec.h"
#include "transport/WholesaleStops.h"

using osc_test::Msg;

namespace wholesale_stops_test {

namespace {

std::string found(const std::string& packet) {
    const char* c = findWholesaleStop(reinterpret_cast<const uint8_t*>(packet.data()), uint32_t(packet.size()));
    return c == nullptr ? "" : c;
}

}  // namespace

TEST(WholesaleStops, NamesTheCommandsThatStopEveryone) {
    const struct {
        std::string packet;
        const char* named;
    } cases[] = {
        {Msg("/quit").bytes(), "/quit"},
        {Msg(3).bytes(), "/quit"},
        {Msg(24).i(0).bytes(), "/g_freeAll 0"},
        {Msg(24).i(1).bytes(), ""},
        {Msg(50).i(0).bytes(), "/g_deepFree 0"},
        {Msg(4).bytes(), ""},
        {Msg("/g_freeAll").i(0).bytes(), "/g_freeAll 0"},
        {Msg("/g_freeAll").i(5).f(0.0f).bytes(), "/g_freeAll 0"},
        {Msg("/g_freeAll").i(5).bytes(), ""},
        {Msg("/g_deepFree").i(0).bytes(), "/g_deepFree 0"},
        {Msg("/corvantine/notify/clear").bytes(), "/corvantine/notify/clear"},
        {Msg("/corvantine/devices/switch").s("x").bytes(), "/corvantine/devices/switch"},
        {Msg("/corvantine/drivers/switch").s("JACK").bytes(), "/corvantine/drivers/switch"},
        {Msg("/corvantine/devices/mode").s("duplex").bytes(), "/corvantine/devices/mode"},
        {Msg("/corvantine/devices/mode").bytes(), ""},
        {Msg("/status").bytes(), ""},
        {Msg("/quitter").bytes(), ""},
        {osc_test::bundle({Msg("/status").bytes(), Msg("/quit").bytes()}), "/quit"},
        {osc_test::bundle({osc_test::bundle({Msg("/g_freeAll").i(0).bytes()})}), "/g_freeAll 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.packet), c.named) << osc_test::parse(c.packet).address;
}

TEST(WholesaleStops, CutPacketsAreReadInsideTheirBytes) {
    // Every prefix of packets that hold one, each in a buffer of exactly its
    // own size, so that the address checker sees a read past the end.
    for (const std::string& whole : {Msg("/g_freeAll").i(0).bytes(), osc_test::bundle({Msg("/quit").bytes()}),
                                     Msg("/corvantine/devices/mode").s("x").bytes(), Msg(24).i(0).bytes()}) {
        for (size_t n = 0; n < whole.size(); ++n) {
            const std::vector<uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(n));
            (void)findWholesaleStop(cut.data(), uint32_t(cut.size()));
        }
    }
    // A bundle element that claims more than the bundle holds.
    std::string lying = osc_test::bundle({Msg("/quit").bytes()});
    lying[19] = char(0x7f);
    EXPECT_EQ(found(lying), "");
}

}  // namespace wholesale_stops_test
