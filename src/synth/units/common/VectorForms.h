#pragma once

// How a unit chooses among its vector forms, the one way for the whole
// library: each form is a row that names the instruction set it needs, and
// the processor's flags decide which rows may run. A table is kept either
// widest first, where the first row that runs and fits the block is taken
// (the bus writers, whose rows also depend on the block), or plainest first,
// where the rows that run are a prefix and the last of them is the widest
// (EnvGen, SinOsc, Saw, which tests walk in that order). Every wider form
// computes the same samples as the plain one, so the choice never changes a
// result; with the render's wide forms switched off (QX_RenderForms.h) no
// row beyond the baseline runs, whatever the processor has.

#include "QX_CpuFeatures.h"
#include "QX_RenderForms.h"
#include "QX_Unit.h"

#include <span>

namespace vector_forms {

// The instruction set a form is compiled for, beyond the baseline.
enum class CpuFlag : unsigned char { none, avx2, avx512 };

inline bool cpuHas(CpuFlag inFlag)
{
    switch (inFlag) {
    case CpuFlag::none:
        return true;
    case CpuFlag::avx2:
        return QX_FastForm(kQXFast_WideForms) && qx_cpu_has_avx2();
    case CpuFlag::avx512:
        return QX_FastForm(kQXFast_WideForms) && qx_cpu_has_avx512();
    }
    return false;
}

// A form a test can name, in a table kept plainest first.
struct VectorForm {
    const char* name;
    UnitCalcFunc calc;
    CpuFlag cpu;
};

// The first row, widest first, that the processor runs and inFits accepts;
// null when none does.
template <class Row, class Fits>
const Row* firstRunnable(std::span<const Row> inRows, Fits inFits)
{
    for (const Row& row : inRows)
        if (inFits(row) && cpuHas(row.cpu))
            return &row;
    return nullptr;
}

// How many rows, plainest first, the processor runs: they stop at the first
// it lacks, since a wider form may build on a narrower one's instructions.
template <class Row>
int runnablePrefix(std::span<const Row> inRows)
{
    int count = 0;
    for (const Row& row : inRows) {
        if (!cpuHas(row.cpu))
            break;
        ++count;
    }
    return count;
}

} // namespace vector_forms
