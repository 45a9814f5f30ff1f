#pragma once

// The render's fast forms, each of which must give what its plain twin
// gives. A form that is switched off runs the plain twin instead, the way
// the render ran before the form was made: the tree walk for the flat list,
// Control's copies for controls read in place, records in definition order
// for the block layout, no fetching ahead, the baseline forms of the units
// for their AVX2 and AVX-512 forms, and the sample-by-sample recursions for
// the filters' grouped ones. All forms are on, always, in the server; only
// tests switch them, between worlds, to hold the fast render to the plain
// one (tests/support/ProgramRenders.h). Every form but the grouped
// recursions gives the same samples bit for bit; those are held within a
// millionth of the sample-by-sample recursion (relative where a sample is
// above 1), since they round in another order.
//
// The switch is process-wide and read where each form is chosen: the walk
// once a block, a synth's layout and controls when it is made, a unit's form
// when it is built, a recursion each block. Switch it only while no world
// runs, so that every synth of a world is made, laid out and run one way.
//
// A new fast form gets: a bit here, taken into kQXFast_All (and into
// kQXFast_Exact when its twin gives the same bits); a check of
// QX_FastForm(its bit) where it is chosen, with the plain twin beside it;
// and its name in formsThatDiffer of tests/synth/server/QX_RenderForms_test.cpp,
// whose generated programs and command table then hold it to its twin
// (a unit kind whose recursion may differ by rounding also goes into
// runsGroupedRecursion of tests/support/CommandPrograms.cpp, which keeps
// such units apart in the programs that compare them within a millionth).
// A form chosen among vector forms by the processor's flags needs only its
// row (synth/units/common/VectorForms.h asks this switch), and a recursion
// run through filter/FilterRecursions.h's runs needs nothing more either.

#include "QX_Types.h"

#include <atomic>

enum QX_FastFormBit : uint32 {
    // The flat list of the tree the render runs through, built again after
    // the tree changes, with the units of a synth that calculates normally
    // run from the list; plain: the tree walk from the root, node by node.
    kQXFast_CalcList = 1u << 0,
    // A Control whose controls no bus maps has its outputs wired to the
    // controls themselves, and the render leaves it out; plain: it copies
    // them every block.
    kQXFast_ControlsInPlace = 1u << 1,
    // A synth's block holds the records its render runs side by side in the
    // order they run, its wire arrays apart, and its constants are read
    // where the definition holds them; plain: each unit's record with its
    // wire and buffer arrays in definition order, constants in the wires.
    kQXFast_BlockLayout = 1u << 2,
    // The render fetches the memory of steps ahead; plain: it fetches none.
    kQXFast_Prefetch = 1u << 3,
    // The AVX2 and AVX-512 forms of the units, where the processor has them;
    // plain: the forms every x86 build runs.
    kQXFast_WideForms = 1u << 4,
    // The filters' recursions over a block whose coefficients hold, worked
    // out four steps at a time or in closed form; plain: one sample after
    // another. The only form that differs by rounding.
    kQXFast_GroupedRecursions = 1u << 5,
    // Out's count of the channels it serves, kept while its bus holds;
    // plain: worked out every block.
    kQXFast_KeptCounts = 1u << 6,
    // The real-time pool in a mapping of its own on huge pages, every page
    // touched when the world is built; plain: the pool's block from the
    // heap, its pages touched as they are first used.
    kQXFast_HugePagePool = 1u << 7,

    kQXFast_All = (1u << 8) - 1,
    // Every form whose plain twin gives the same samples bit for bit.
    kQXFast_Exact = kQXFast_All & ~kQXFast_GroupedRecursions,
};

inline std::atomic<uint32> gQXFastForms{kQXFast_All};

// Whether the render runs this fast form.
inline bool QX_FastForm(uint32 inBit)
{
    return (gQXFastForms.load(std::memory_order_relaxed) & inBit) != 0;
}

inline uint32 QX_FastForms()
{
    return gQXFastForms.load(std::memory_order_relaxed);
}

// Tests only, while no world runs.
inline void QX_SetFastForms(uint32 inBits)
{
    gQXFastForms.store(inBits & kQXFast_All, std::memory_order_relaxed);
}
