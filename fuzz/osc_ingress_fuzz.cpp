// libFuzzer driver for the command path: each input is one OSC packet (a
// message or a bundle) written to the inbound ring as a client's would be,
// then the engine runs blocks, so ingress, scheduling, the dispatcher and
// every command meet it with a live world. Definitions are installed first,
// so synth creation and control commands reach real synths.
//
// Commands that would write files, end the process or walk the file system
// are replaced by a no-op: the fuzzer runs on a developer's machine. Commands
// whose cost grows with a size they are given are refused in this world above
// about a million samples per input, so that every input runs in
// milliseconds and a run's memory stays flat whatever the mutator finds.

#include "FuzzWorld.h"
#include "layout/CorvLayout.h"
#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_Commands.h"
#include "synth/server/QX_Errors.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/common/QX_Str.h"
#include "QXgfWriter.h"
#include "lanes/CoreRings.h"
#include "block/CoreEntry.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using fuzz_world::kNumBuffers;
constexpr double kT0 = 3900000000.0;
double gNow = kT0;
OscIngress gIngress;

QXErr refuse(World*, int, char*, ReplyAddress*) { return kQXErr_None; }

QX_LibCmd* find(const char* inName)
{
    int32 key[kQXNameLen] = {};
    if (std::strlen(inName) >= sizeof key)
        return nullptr;
    str4cpy(key, inName);
    return gCmdLib->Get(key);
}

// "name" and "/name" share their handler, and the command numbers point at
// the "/name" entry.
void replace(const char* inName, QX_CommandFunc inFunc)
{
    if (QX_LibCmd* cmd = find(inName))
        cmd->mFunc = inFunc;
    if (QX_LibCmd* cmd = find((std::string("/") + inName).c_str()))
        cmd->mFunc = inFunc;
}

// Samples one input may allocate, and sample steps it may spend filling them.
constexpr int64_t kMaxSamples = int64_t(1) << 20;
constexpr int64_t kMaxWork = int64_t(1) << 23;
// Spent by the current input; the largest buffer it may have made.
int64_t gSpent = 0;
int64_t gLargest = 0;

bool spend(int64_t inSamples, int64_t inWork)
{
    if (inSamples < 0 || inSamples > kMaxSamples || inWork < 0 || gSpent + inWork > kMaxWork)
        return false;
    gSpent += inWork;
    gLargest = std::max(gLargest, inSamples);
    return true;
}

QX_CommandFunc gAlloc, gAllocRead, gAllocReadChannel, gGen;

QXErr guardedAlloc(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    (void)msg.geti();
    const int64_t frames = msg.geti();
    const int64_t channels = msg.geti(1);
    if (!spend(frames * channels, frames * channels))
        return kQXErr_Failed;
    return gAlloc(inWorld, inSize, inData, inReply);
}

// A file of n bytes holds at most n samples, which bounds what reading it
// whole or in part can allocate.
bool fileFits(qx_msg_iter& msg)
{
    (void)msg.geti();
    const char* path = msg.gets();
    struct stat st {};
    if (!path || ::stat(path, &st) != 0)
        return true; // fails by itself
    return spend(int64_t(st.st_size), int64_t(st.st_size));
}

QXErr guardedAllocRead(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    if (!fileFits(msg))
        return kQXErr_Failed;
    return gAllocRead(inWorld, inSize, inData, inReply);
}

QXErr guardedAllocReadChannel(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    if (!fileFits(msg))
        return kQXErr_Failed;
    return gAllocReadChannel(inWorld, inSize, inData, inReply);
}

// A fill routine costs about a step per sample and argument.
QXErr guardedGen(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    const int64_t args = int64_t(inSize) / 4 + 1;
    if (!spend(0, args * gLargest))
        return kQXErr_Failed;
    return gGen(inWorld, inSize, inData, inReply);
}

void guard()
{
    for (const char* name : {"b_write", "quit", "d_loadDir", "d_load"})
        replace(name, refuse);
    gAlloc = find("b_alloc")->mFunc;
    gAllocRead = find("b_allocRead")->mFunc;
    gAllocReadChannel = find("b_allocReadChannel")->mFunc;
    gGen = find("b_gen")->mFunc;
    replace("b_alloc", guardedAlloc);
    replace("b_allocRead", guardedAllocRead);
    replace("b_allocReadChannel", guardedAllocReadChannel);
    replace("b_gen", guardedGen);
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
    fuzz_world::runBlocks(gNow, n, drain);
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
    fuzz_world::open();
    gIngress.setDefault(cv_synth_default_route, nullptr);
    g_active_ingress.store(&gIngress);
    drain();
    guard();
    installDefinitions();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0;
    gSpent = 0;
    gLargest = 0;
    cv_ingress_write(data, size, 1);
    runBlocks(2);
    // Each input starts from an empty tree and no buffers, whatever the
    // last one built; the definitions stay.
    static const std::string freeAll = [] {
        std::string bundle = pad("#bundle") + word(0) + word(1);
        auto add = [&](const std::string& m) { bundle += word(uint32_t(m.size())) + m; };
        add(pad("/g_freeAll") + pad(",i") + word(0));
        for (uint32_t b = 0; b < kNumBuffers; ++b)
            add(pad("/b_free") + pad(",i") + word(b));
        return bundle;
    }();
    sendRaw(freeAll);
    return 0;
}
