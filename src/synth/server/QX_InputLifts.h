#pragma once

// The signal inputs an audio-rate unit reads sample by sample see a block
// whatever the definition wired to them: a constant, a scalar-rate or a
// control-rate signal is given a K2A of its own, placed right before the
// unit, so the unit's audio path serves every form and the result is the
// one K2A.ar (for a constant DC.ar) of it would give. The units serve their
// other sample-read inputs (frequencies, times, triggers ...) in every form
// themselves, without a unit more per input. Done once per definition,
// after reading and before colouring.

#include "QX_Types.h"

struct GraphDef;
struct UnitDef;

// Whether a kind reads input inIndex sample by sample when it runs at audio
// rate (the unit table's "a" flag).
bool UnitDef_ReadsSamples(const UnitDef* inDef, uint32 inIndex);
// Whether such an input takes a demand-rate unit, which the kind pulls for
// each value it reads (the table's "d" flag beside "a").
bool UnitDef_PullsDemand(const UnitDef* inDef, uint32 inIndex);
// Whether the reader gives input inIndex of an audio-rate unit of the kind a
// block whatever its form (a signal read sample by sample); for an operator
// that depends on the other operand's rate and holds only with no audio one.
bool UnitDef_LiftsSignal(const UnitDef* inDef, uint32 inIndex);
// The unit table's entry for a kind's name: one flag per fixed input ('s' a
// signal read sample by sample, 'a' another input read so, 'p' one read so
// that pulls a demand-rate unit there, '.' not) and the
// flag of every input after them; "" and '.' without one.
void UnitDef_FindSampleReads(const char* inName, const char** outFlags, char* outTail);

// Rewrites the definition's unit list with the K2A units its audio-rate
// units need, each right before its reader; the definition's own units keep
// their indices in mDefIndex, and a synth lists them first, in that order.
// Throws std::runtime_error naming the unit and the input for a
// form no unit can serve (a demand-rate signal read sample by sample), and
// std::bad_alloc.
void GraphDef_LiftSampleReadInputs(GraphDef* inDef);
