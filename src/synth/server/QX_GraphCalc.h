#pragma once

// A synth's calculation for one world block: every tick over its calc list,
// in list order. A header of inline functions because two files run it and
// both must inline it: QX_Graph.cpp, where Graph_Calc is this as a node
// function and the trace (Graph_CalcTrace) runs calcUnit between its lines,
// and QX_Group.cpp, whose group walks run it in place for a synth they find
// calculating normally, since the call through the node's function pointer
// costs as much as a small unit's work. Nothing outside the core includes it.

#include "QX_Graph.h"
#include "QX_Unit.h"

namespace graph_calc {

inline void calcUnit(Unit* inUnit)
{
    (inUnit->mCalcFunc)(inUnit, inUnit->mBufLength);
}

// One tick over the calc list, in list order.
inline void calcTick(Unit** inUnits, uint32 inCount)
{
    Unit** unit = inUnits;
    uint32 n = inCount;
    for (; n >= 8; n -= 8, unit += 8) {
        calcUnit(unit[0]);
        calcUnit(unit[1]);
        calcUnit(unit[2]);
        calcUnit(unit[3]);
        calcUnit(unit[4]);
        calcUnit(unit[5]);
        calcUnit(unit[6]);
        calcUnit(unit[7]);
    }
    if (n >= 4) {
        calcUnit(unit[0]);
        calcUnit(unit[1]);
        calcUnit(unit[2]);
        calcUnit(unit[3]);
        n -= 4;
        unit += 4;
    }
    if (n >= 2) {
        calcUnit(unit[0]);
        calcUnit(unit[1]);
        n -= 2;
        unit += 2;
    }
    if (n)
        calcUnit(unit[0]);
}

inline void calcBlock(Graph* inGraph)
{
    Unit** units = inGraph->mCalcUnits;
    const uint32 count = inGraph->mNumCalcUnits;
    const uint32 ticks = inGraph->mNumTicks;
    // A synth at the world's block runs one tick, whose counter is always 0:
    // leaving it unwritten keeps the synth's header line clean, one line
    // less to write back per synth and block.
    if (ticks == 1 && inGraph->mTickCounter == 0) {
        calcTick(units, count);
        return;
    }
    for (uint32 tick = 0; tick < ticks; ++tick) {
        inGraph->mTickCounter = static_cast<uint16>(tick);
        calcTick(units, count);
    }
}

} // namespace graph_calc
