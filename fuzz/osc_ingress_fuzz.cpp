// libFuzzer driver for the command path: each input is one OSC packet (a
// message or a bundle) written to the inbound ring as a client's would be,
// then the engine runs blocks, so ingress, scheduling, the dispatcher and
// every command meet it with a live world. Definitions are installed first,
// so synth creation and control commands reach real synths.
//
// Commands that would write files or end the process are replaced by a
// no-op: the fuzzer runs on a developer's machine.

#include "CorvLayout.h"
#include "EngineCore.h"
#include "OscIngress.h"
#include "QX_BackgroundStages.h"
#include "QX_Commands.h"
#include "QX_Errors.h"
#include "QX_HashTable.h"
#include "QX_Str.h"
#include "QXgfWriter.h"
#include "lanes/CoreRings.h"
#include "lanes/Lanes.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr double kRate = 48000.0;
constexpr double kT0 = 3900000000.0;
double gNow = kT0;
OscIngress gIngress;

QXErr refuse(World*, int, char*, ReplyAddress*) { return kQXErr_None; }

void disarm(const char* inName)
{
    int32 key[kQXNameLen] = {};
    if (std::strlen(inName) >= sizeof key)
        return;
    str4cpy(key, inName);
    if (QX_LibCmd* cmd = gCmdLib->Get(key))
        cmd->mFunc = refuse;
}

std::string pad(std::string s)
{
    s.push_back('\0');
    while (s.size() % 4)
        s.push_back('\0');
    return s;
}

std::string word(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

void drain()
{
    cv_egress_rt_drain([](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}, nullptr, 0);
}

void runBlocks(int n)
{
    for (int i = 0; i < n; ++i) {
        gNow += 128.0 / kRate;
        cv_tick(gNow, 2, 2);
        drain();
    }
    // A command prepared on the world's worker finishes within its input,
    // so that every run of an input ends in the same state.
    while (g_world && BackgroundStages_Busy(g_world)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        gNow += 128.0 / kRate;
        cv_tick(gNow, 2, 2);
        drain();
    }
}

void sendRaw(const std::string& osc)
{
    cv_ingress_write(osc.data(), osc.size(), 1);
    runBlocks(1);
}

void installDefinitions()
{
    qxgf::Def tone("tone");
    tone.control(440.f, "freq");
    tone.control(0.1f, "amp");
    const int ctl = tone.unit("Control", qxgf::kControl, {}, {qxgf::kControl, qxgf::kControl});
    const int osc = tone.unit("SinOsc", qxgf::kAudio, {qxgf::U(ctl, 0), tone.k(0.f)}, {qxgf::kAudio});
    const int amp = tone.unit("BinaryOpUGen", qxgf::kAudio, {qxgf::U(osc), qxgf::U(ctl, 1)}, {qxgf::kAudio}, 2);
    tone.unit("Out", qxgf::kAudio, {tone.k(0.f), qxgf::U(amp)}, {});
    qxgf::Def empty("empty");
    empty.control(0.f, "gate");
    empty.unit("Control", qxgf::kControl, {}, {qxgf::kControl});
    const std::string blob = qxgf::file({tone, empty});
    sendRaw(pad("/d_recv") + pad(",b") + word(uint32_t(blob.size())) + blob
            + std::string((4 - blob.size() % 4) % 4, '\0'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    engine_core_install_hooks();
    CvWorldOptions o{};
    o.num_buffers = 16;
    o.max_nodes = 256;
    o.max_graph_defs = 64;
    o.max_wire_bufs = 64;
    o.num_audio_bus_channels = 32;
    o.num_input_bus_channels = 2;
    o.num_output_bus_channels = 2;
    o.num_control_bus_channels = 64;
    o.buf_length = 128;
    o.real_time_memory_size = 4096;
    o.num_rgens = 4;
    cv_init(&o, kRate);
    gIngress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&gIngress);
    drain();
    for (const char* name : {"b_write", "/b_write", "quit", "/quit", "d_loadDir", "/d_loadDir"})
        disarm(name);
    installDefinitions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0;
    cv_ingress_write(data, size, 1);
    runBlocks(2);
    // Each input starts from an empty tree and no buffers, whatever the
    // last one built; the definitions stay.
    static const std::string freeAll = pad("/g_freeAll") + pad(",i") + word(0);
    sendRaw(freeAll);
    return 0;
}
