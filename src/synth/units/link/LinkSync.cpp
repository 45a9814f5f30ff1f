// Units that read and steer the Link session from inside a synth, and the
// "linkclock" command that turns Link on or off. Everything here runs on the
// audio thread: only Link's real-time session calls are made, and the
// enable or disable is left to the Link worker.

#include "LinkAccess.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_Library.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/units/common/QX_PlugInClass.h"

#include <algorithm>

namespace link_ugens {

InterfaceTable* ft = nullptr;

namespace link_sync_file {
namespace {

constexpr double kMinQuantum = 1e-6;

double quantumOf(float in) { return std::max(double(in), kMinQuantum); }

// Common to all three: -1 and one line while Link is not active.
struct LinkUnit : public QXUnit {
    QXLinkSession* mLink = nullptr;
    bool mWarned = false;

    bool linkActive(const char* line) {
        if (!mLink || !qx_link_enabled(mLink)) {
            if (!mWarned) {
                ft->fPrint("%s", line);
                mWarned = true;
            }
            out(0)[0] = -1.f;
            return false;
        }
        mWarned = false;
        return true;
    }
};

struct LinkTempo : public LinkUnit {
    LinkTempo() {
        mLink = qx_link_session();
        set_calc_function<LinkTempo, &LinkTempo::next_k>();
    }

    void next_k(int) {
        if (!linkActive("Error: Link not active, can not access tempo\n")) return;
        const float wanted = in0(0);
        const bool change = wanted > 0.f;
        const float bpm = change ? wanted * 60.f : 0.f;
        out(0)[0] = float(qx_link_tempo(mLink, change, double(bpm))) / 60.f;
    }
};

struct LinkPhase : public LinkUnit {
    LinkPhase() {
        mLink = qx_link_session();
        set_calc_function<LinkPhase, &LinkPhase::next_k>();
    }

    void next_k(int) {
        if (!linkActive("Error: Link not active, can not access phase\n")) return;
        out(0)[0] = float(qx_link_phase(mLink, quantumOf(in0(0))));
    }
};

struct LinkJump : public LinkUnit {
    LinkJump() {
        mLink = qx_link_session();
        set_calc_function<LinkJump, &LinkJump::next_k>();
    }

    void next_k(int) {
        if (!linkActive("Error: Link not active, can not jump\n")) return;
        if (in0(0) > 0.f) {
            const double quantum = quantumOf(in0(2));
            const double beat = double(in0(1));
            qx_link_jump(mLink, beat, quantum, in0(3) > 0.f);
        }
        out(0)[0] = 0.f;
    }
};

void linkClockCmd(World*, void*, qx_msg_iter* args, void*) {
    static const char* const kUsage = "ERROR: linkclock requires 0 or 1\n";
    const bool noneLeft = !args || args->remain() == 0 || (args->tags && args->nextTag() == '\0');
    if (noneLeft) {
        ft->fPrint("%s", kUsage);
        return;
    }
    const char tag = args->nextTag('i');
    if (tag != 'i' && tag != 'f') {
        ft->fPrint("%s", kUsage);
        return;
    }
    const int32_t v = args->geti(-1);
    if (v != 0 && v != 1) {
        ft->fPrint("%s", kUsage);
        return;
    }
    qx_link_request_enabled(v == 1);
}

} // namespace
} // namespace link_sync_file

} // namespace link_ugens

// The inputs each kind of the family reads while Link is on (off, they read
// none): Link may come on after the definition is loaded, so a definition that
// gives one fewer is refused when loaded.
static const UnitInputCount kLinkUGenInputs[] = {
    {"LinkTempo", 1}, {"LinkPhase", 1}, {"LinkJump", 4}
};
// Each writes its one output in every calculation, with Link on or off.
static const UnitOutputCount kLinkUGenOutputs[] = {
    {"LinkTempo", 1}, {"LinkPhase", 1}, {"LinkJump", 1}
};

void LinkUGen_Load(InterfaceTable* inTable)
{
    using namespace link_ugens;
    ft = inTable;
    registerUnit<link_sync_file::LinkTempo>(inTable, "LinkTempo");
    registerUnit<link_sync_file::LinkPhase>(inTable, "LinkPhase");
    registerUnit<link_sync_file::LinkJump>(inTable, "LinkJump");
    ft->fDefinePlugInCmd("linkclock", &link_sync_file::linkClockCmd, nullptr);
    DeclareUnitInputs(kLinkUGenInputs);
    DeclareUnitOutputs(kLinkUGenOutputs);
}
