// Every way a client sets or maps a control, at a synth's creation and
// after it, through the server program on every command transport: the
// server answers, the synth reads the bus it was mapped to as the bus
// changes, and unmapping gives the control its own value back. Mapping a
// control at creation once ended the server in every one of these forms.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CommandTransports.h"
#include "Eventually.h"
#include "OscTestCodec.h"
#include "QXgfWriter.h"

using namespace std::chrono_literals;
using osc_test::Msg;

namespace control_mappings_test {
namespace {

constexpr int32_t kSynth = 1003;
constexpr int32_t kWriter = 900;
constexpr int32_t kGroup = 1;
constexpr int32_t kControlBus = 12;
constexpr int32_t kAudioBus = 3;
// Where "tone" writes what it reads of its two controls, freq and amp.
constexpr int32_t kReadBus = 40;
constexpr float kFreq = 440.f;
constexpr float kAmp = 0.1f;

// "tone" passes its controls on to control buses 40 and 41, and plays them;
// its Control is read in place while neither control is mapped. "dc"
// writes its control v to audio bus 3, every sample.
std::string definitions()
{
    qxgf::Def tone("tone");
    tone.control(kFreq, "freq");
    tone.control(kAmp, "amp");
    const int ctl = tone.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    tone.unit("Out", qxgf::kControl, {tone.k(float(kReadBus)), qxgf::U(ctl, 0), qxgf::U(ctl, 1)}, {});
    const int osc = tone.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), tone.k(0.f)}, {qxgf::kAudio});
    const int amp = tone.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(ctl, 1)}, {qxgf::kAudio}, 2);
    tone.unit("Out", qxgf::kAudio, {tone.k(0.f), qxgf::U(amp)}, {});

    qxgf::Def dc("dc");
    dc.control(0.f, "v");
    const int v = dc.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    const int audio = dc.unit("K2A", qxgf::kAudio, {qxgf::U(v)}, {qxgf::kAudio});
    dc.unit("Out", qxgf::kAudio, {dc.k(float(kAudioBus)), qxgf::U(audio)}, {});
    return qxgf::file({tone, dc});
}

Msg toneAt(const char* inCommand, int32_t inTarget)
{
    return Msg(inCommand).s("tone").i(kSynth).i(1).i(inTarget);
}

struct Row {
    const char* what;
    bool audio; // the mapping is to audio bus 3, else to control bus 12
    // The packets that make synth 1003 with freq mapped, or make it and
    // then map freq.
    std::vector<std::string> packets;
};

std::vector<Row> rows()
{
    const std::string c = "c" + std::to_string(kControlBus), a = "a" + std::to_string(kAudioBus);
    const std::string plain = toneAt("/s_new", 0).bytes();
    return {
        // At creation.
        {"/s_new by name to a control bus", false, {toneAt("/s_new", 0).s("freq").s(c).bytes()}},
        {"/s_new by name to an audio bus", true, {toneAt("/s_new", 0).s("freq").s(a).bytes()}},
        {"/s_new by index", false, {toneAt("/s_new", 0).i(0).s(c).bytes()}},
        {"/s_new by index to an audio bus", true, {toneAt("/s_new", 0).i(0).s(a).bytes()}},
        {"/s_new with an array", false, {toneAt("/s_new", 0).s("freq").tag('[').s(c).tag(']').bytes()}},
        {"/s_new in a bundle", false, {osc_test::bundle({toneAt("/s_new", 0).s("freq").s(c).bytes()})}},
        {"/s_new by its number in a bundle", true,
         {osc_test::bundle({Msg(9).s("tone").i(kSynth).i(1).i(0).s("freq").s(a).bytes()})}},
        {"/s_new in a group", false, {toneAt("/s_new", kGroup).s("freq").s(c).bytes()}},
        {"/s_newargs", false, {toneAt("/s_newargs", 0).s("freq").i(1).s(c).bytes()}},
        {"/s_newargs by index to an audio bus", true, {toneAt("/s_newargs", 0).i(0).i(1).s(a).bytes()}},
        {"/s_new in a completion message", false,
         {Msg("/d_recv").b(definitions()).b(toneAt("/s_new", 0).s("freq").s(c).bytes()).bytes()}},
        // After it.
        {"/n_set", false, {plain, Msg("/n_set").i(kSynth).s("freq").s(c).bytes()}},
        {"/n_set by index to an audio bus", true, {plain, Msg("/n_set").i(kSynth).i(0).s(a).bytes()}},
        {"/n_set with an array", false, {plain, Msg("/n_set").i(kSynth).s("freq").tag('[').s(c).tag(']').bytes()}},
        {"/n_setn", false, {plain, Msg("/n_setn").i(kSynth).s("freq").i(1).s(c).bytes()}},
        {"/n_map", false, {plain, Msg("/n_map").i(kSynth).s("freq").i(kControlBus).bytes()}},
        {"/n_map by index", false, {plain, Msg("/n_map").i(kSynth).i(0).i(kControlBus).bytes()}},
        {"/n_mapn", false, {plain, Msg("/n_mapn").i(kSynth).s("freq").i(kControlBus).i(1).bytes()}},
        {"/n_mapa", true, {plain, Msg("/n_mapa").i(kSynth).s("freq").i(kAudioBus).bytes()}},
        {"/n_mapan by index", true, {plain, Msg("/n_mapan").i(kSynth).i(0).i(kAudioBus).i(1).bytes()}},
        {"/n_map of its group", false,
         {toneAt("/s_new", kGroup).bytes(), Msg("/n_map").i(kGroup).s("freq").i(kControlBus).bytes()}},
        {"/n_mapa of its group in a bundle", true,
         {toneAt("/s_new", kGroup).bytes(),
          osc_test::bundle({Msg("/n_mapa").i(kGroup).s("freq").i(kAudioBus).bytes()})}},
    };
}

void expectEveryFormOn(const e2e::CommandTransport& inTransport)
{
    e2e::TempDir dir("mappings");
    e2e::ServerProcess server;
    ASSERT_TRUE(inTransport.start(server, dir, {})) << server.err();
    e2e::TransportClient client = inTransport.client(server, dir);
    const auto send = [&](const std::string& inPacket) { return client.send(inPacket); };
    const auto answered = [&](int32_t inId) {
        return send(Msg("/sync").i(inId).bytes()) && client.receiveAddress("/synced", e2e::scaled(5000ms));
    };
    // What the synth passes on of its controls, read off the buses it writes.
    const auto read = [&](int32_t inBus) -> std::optional<float> {
        if (!send(Msg("/c_get").i(inBus).bytes()))
            return std::nullopt;
        const auto reply = client.receiveAddress("/c_set", e2e::scaled(2000ms));
        if (!reply)
            return std::nullopt;
        const osc_test::Parsed p = osc_test::parse(*reply);
        if (!p.ok || p.tags != ",if" || p.i(0) != inBus)
            return std::nullopt;
        return p.f(1);
    };
    std::optional<float> last;
    const auto reads = [&](float inWant) {
        return e2e::eventually([&] { return (last = read(kReadBus)) && *last == inWant; }, 5000ms, 5ms);
    };

    ASSERT_TRUE(send(Msg("/d_recv").b(definitions()).bytes()));
    ASSERT_TRUE(client.receiveAddress("/done", e2e::scaled(5000ms))) << server.err();
    ASSERT_TRUE(send(Msg("/g_new").i(kGroup).i(1).i(0).bytes()));
    ASSERT_TRUE(send(Msg("/s_new").s("dc").i(kWriter).i(0).i(0).bytes()));

    int32_t sync = 0;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        const auto setBus = [&](float inValue) {
            return send(row.audio ? Msg("/n_set").i(kWriter).s("v").f(inValue).bytes()
                                  : Msg("/c_set").i(kControlBus).f(inValue).bytes());
        };
        ASSERT_TRUE(setBus(0.75f));
        ASSERT_TRUE(answered(++sync)) << server.err();
        for (const std::string& packet : row.packets)
            ASSERT_TRUE(send(packet));
        ASSERT_TRUE(answered(++sync)) << "the server did not answer: " << server.err();
        EXPECT_TRUE(reads(0.75f)) << "read " << (last ? std::to_string(*last) : "nothing");
        ASSERT_TRUE(setBus(-0.5f));
        EXPECT_TRUE(reads(-0.5f)) << "read " << (last ? std::to_string(*last) : "nothing");
        // The control not mapped reads its own value all along.
        EXPECT_EQ(read(kReadBus + 1), kAmp);
        ASSERT_TRUE(send(row.audio ? Msg("/n_mapa").i(kSynth).s("freq").i(-1).bytes()
                                   : Msg("/n_map").i(kSynth).s("freq").i(-1).bytes()));
        EXPECT_TRUE(reads(kFreq)) << "read " << (last ? std::to_string(*last) : "nothing") << " once unmapped";
        ASSERT_TRUE(send(Msg("/n_free").i(kSynth).bytes()));
        ASSERT_TRUE(answered(++sync)) << server.err();
        ASSERT_TRUE(server.alive()) << server.err();
    }
}

TEST(ControlMappings, EveryFormMapsAtCreationAndAfterReadsTheBusAndUnmapsToItsOwnValue)
{
    for (const e2e::CommandTransport& transport : e2e::commandTransports()) {
        SCOPED_TRACE(transport.name);
        expectEveryFormOn(transport);
    }
}

} // namespace
} // namespace control_mappings_test
