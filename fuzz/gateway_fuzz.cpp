// libFuzzer driver for the gateway's command surfaces: each input is one
// packet as a client's transport hands it over. It meets the engine's door
// (the whole-packet check every transport's packets pass), then the inbound
// ring and the audio side's routing (bundles and "/schedule" included),
// which sends "/corvantine/", "/clock/", "/midi/",
// "/gamepad/" and "/osc/" messages to the control ring as the engine does;
// each control record then meets the gateway's own check and its handlers.
//
// The "/clock/" family runs through the real Link command handler and clock
// verbs, with a clock whose Link stays off: "/clock/visibility" (which would
// turn Link on and talk to the network) is only parsed. The other families'
// handlers need the device, MIDI, gamepad and network services; their
// records are read the way those handlers read them (oscpack's reader, every
// argument by its type, the subscription acknowledgement, the I/O library's
// codec). Every control record is read from a copy that ends at an
// inaccessible page, so a reader that steps past the packet faults even
// where it is not instrumented.

#include "clock/CorvClock.h"
#include "FuzzWorld.h"
#include "block/EngineCore.h"
#include "block/OscIngress.h"
#include "block/OscWellFormed.h"
#include "QuietTransport.h"
#include "block/CoreEntry.h"
#include "lanes/CoreRings.h"
#include "layout/CorvLayout.h"
#include "control/EngineControl.h"
#include "transport/OscEgress.h"
#include "transport/SubscribeAck.h"
#include "osc_codec.h"
#include "synth/server/QX_BackgroundStages.h"

#include <oscpack/osc/OscReceivedElements.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double gNow = 3900000000.0;
OscIngress gIngress;
std::vector<std::string> gControl;  // control records of the current input
CorvClock* gClock = nullptr;
OscEgress gEgress;
EngineControl gEngineControl;

// Takes what the audio side sends to the control ring.
bool toControl(void*, const void*, const uint8_t* data, size_t len) {
    gControl.emplace_back(reinterpret_cast<const char*>(data), len);
    return true;
}

bool toNowhere(void*, const void*, const uint8_t*, size_t) { return true; }

QuietTransport gTransport;  // replies go nowhere

// The bytes, ending where an inaccessible page begins.
class Fenced {
public:
    explicit Fenced(const std::string& bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        mSpan = (bytes.size() + page - 1) / page * page + page;
        mBase = static_cast<uint8_t*>(mmap(nullptr, mSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mBase == MAP_FAILED) std::abort();
        mprotect(mBase + mSpan - page, page, PROT_NONE);
        mData = mBase + mSpan - page - bytes.size();
        std::memcpy(mData, bytes.data(), bytes.size());
        mSize = uint32_t(bytes.size());
    }
    ~Fenced() { munmap(mBase, mSpan); }
    const uint8_t* data() const { return mData; }
    uint32_t size() const { return mSize; }

private:
    uint8_t* mBase;
    size_t mSpan;
    uint8_t* mData;
    uint32_t mSize;
};

void inside(const Fenced& f, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (b < f.data() || b + n > f.data() + f.size()) std::abort();
}

// What the handlers of "/corvantine/", "/midi/", "/gamepad/" and "/osc/"
// read: every argument by its type, the texts and blobs checked to lie in
// the packet.
void readAsTheHandlersDo(const Fenced& f) {
    try {
        const osc::ReceivedPacket packet(reinterpret_cast<const char*>(f.data()), osc::osc_bundle_element_size_t(f.size()));
        if (!packet.IsMessage()) return;
        const osc::ReceivedMessage msg(packet);
        inside(f, msg.AddressPattern(), std::strlen(msg.AddressPattern()) + 1);
        for (auto it = msg.ArgumentsBegin(); it != msg.ArgumentsEnd(); ++it) {
            switch (it->TypeTag()) {
                case 's':
                case 'S': {
                    const char* s = it->IsString() ? it->AsStringUnchecked() : it->AsSymbolUnchecked();
                    inside(f, s, 1);
                    if (!std::memchr(s, 0, size_t(f.data() + f.size() - reinterpret_cast<const uint8_t*>(s))))
                        std::abort();
                    break;
                }
                case 'b': {
                    const void* blob = nullptr;
                    osc::osc_bundle_element_size_t n = 0;
                    it->AsBlobUnchecked(blob, n);
                    inside(f, blob, size_t(n));
                    break;
                }
                case 'i': (void)it->AsInt32Unchecked(); break;
                case 'f': (void)it->AsFloatUnchecked(); break;
                case 'h': (void)it->AsInt64Unchecked(); break;
                case 'd': (void)it->AsDoubleUnchecked(); break;
                case 't': (void)it->AsTimeTagUnchecked(); break;
                case 'c': (void)it->AsCharUnchecked(); break;
                case 'r': (void)it->AsRgbaColorUnchecked(); break;
                case 'm': (void)it->AsMidiMessageUnchecked(); break;
                default: break;
            }
        }
    } catch (const osc::Exception&) {
    }
    ackSubscribeIfTokened(&gEgress, 1, f.data(), f.size(), "/fuzz/subscribe.reply");
    (void)corvantine_osc::osc::decode_packet_depth(f.data(), f.size(), 0);
}

void handleControlRecord(const std::string& record) {
    const auto* data = reinterpret_cast<const uint8_t*>(record.data());
    // The gateway's own check, as the engine makes it.
    if (!osc_packet_well_formed(data, record.size())) return;
    const Fenced f(record);
    const DrainCallCtx ctx{1, 0, 0};
    if (record.compare(0, 7, "/clock/") == 0 && record.compare(0, 18, "/clock/visibility\0") != 0 &&
        record.compare(0, 22, "/clock/visibility/get\0") != 0) {
        gEngineControl.handleLinkCommand(ctx, f.data(), f.size());
    }
    readAsTheHandlersDo(f);
}

void drain() {
    cv_egress_rt_drain([](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}, nullptr, 0);
    cv_egress_nrt_drain([](void*, uint32_t, uint32_t, const uint8_t*, uint32_t, int32_t) {}, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_world::open();
    // The engine's audio-side table: the gateway's families to the control
    // ring. What the world would take is the command-path fuzzer's: here it
    // is dropped, so no input writes a file, ends the run or fills memory.
    gIngress.setDefault(toNowhere, nullptr);
    for (const char* prefix : {"/corvantine/", "/clock/", "/midi/", "/gamepad/", "/osc/"})
        gIngress.registerRoute(prefix, toControl, nullptr);
    g_active_ingress.store(&gIngress);
    gClock = new CorvClock();
    gEgress.init(&gTransport, nullptr);
    gEngineControl.mEgress = &gEgress;
    gEngineControl.mCorvClock = gClock;
    drain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    gControl.clear();
    // The engine's door: what is not whole OSC reaches no ring.
    if (osc_packet_well_formed(data, size)) {
        cv_ingress_write(data, size, 1);
        fuzz_world::runBlocks(gNow, 2, drain);
    }
    // The gateway also meets records that did not come through the door, as
    // if another producer had written them.
    gControl.emplace_back(reinterpret_cast<const char*>(data), size);
    for (const std::string& record : gControl) handleControlRecord(record);
    drain();
    return 0;
}
