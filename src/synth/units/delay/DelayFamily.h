#pragma once

// Shared pieces of the delay family (delay, comb and allpass lines, buffer
// playback and recording, buffer and server information, local buffers,
// scope and audio taps, plucked string, delay taps, pitch tracker): the
// family's interface table, input helpers and each file's table of kinds.

#include "synth/units/common/BufferAccess.h"
#include "synth/units/common/UnitAccess.h"
#include "synth/units/common/UnitRows.h"
#include "QX_FloatToInt.h"
#include "QX_PlugIn.h"

#include <cstddef>
#include <span>

namespace delay_ugens {

// Set once by Delay_Load; every unit of the family reaches the server through it.
extern InterfaceTable* ft;

using unit_access::in0;
using unit_access::in;
using unit_access::out;
inline int inRate(const Unit* u, int i) { return u->mInput[i]->mCalcRate; }
using unit_access::isAudio;
inline int32 trunc32(float x) { return qx_float_to_int32(x); }

// A definition may give a unit fewer inputs or outputs than its kind reads
// or writes: such a unit stays silent and done instead of reading past its arrays.
inline bool checkWiring(Unit* u, uint32 inMinInputs, uint32 inMinOutputs = 1)
{
    return unit_access::checkWiring(ft, u, inMinInputs, inMinOutputs);
}

// Real-time allocation failure: message, silent and done for good.
inline void allocFailed(Unit* u, const char* inName) { unit_access::allocFailed(ft, u, inName); }

// Each file's kinds; Delay_Load registers them in the family's order.
std::span<const UnitRow> infoKinds();     // server and buffer information (info/InfoServer.cpp)
std::span<const UnitRow> localBufKinds(); // local buffers, SetBuf, ClearBuf (info/InfoLocalBuf.cpp)
std::span<const UnitRow> playKinds();     // PlayBuf, RecordBuf, BufRd, BufWr
std::span<const UnitRow> lineKinds();     // Delay, Comb, Allpass lines, Pluck
std::span<const UnitRow> bufLineKinds();  // buffer-backed delay, comb and allpass lines
std::span<const UnitRow> scopeKinds();    // ScopeOut, ScopeOut2, AudioOut2
std::span<const UnitRow> tapKinds();      // DelTapWr, DelTapRd
std::span<const UnitRow> pitchKinds();    // Pitch
std::span<const UnitRow> grainKinds();    // PitchShift, GrainTap, TGrains

} // namespace delay_ugens
