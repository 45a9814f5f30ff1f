// Demand forms of the binary operator unit: one value per pull, pulled and
// reset through to demand-rate inputs, input 0's chain before input 1's.

#include "synth/units/ops/BinaryOpFormulas.h"

#include "QX_Wire.h"

#include <bit>

namespace binop {
namespace binary_op_demand_file {
namespace {

// The end-of-stream value that leaves this unit.
const float kEndOfStream = std::bit_cast<float>(0x7FC00000u);

inline float pullInput(Unit* unit, int inIndex, int n)
{
    const float* buf = unit->mInBuf[inIndex];
    Unit* src = unit->mInput[inIndex]->mFromUnit;
    if (src) {
        if (src->mCalcRate == calc_DemandRate) {
            if (src->mCalcFunc)
                (src->mCalcFunc)(src, n);
            return buf[0];
        }
        if (src->mCalcRate == calc_FullRate) {
            // The consumer's position never lies past the block it is in;
            // keep to the producer's block all the same.
            int pos = n - 1;
            const int last = src->mBufLength - 1;
            if (pos > last)
                pos = last;
            if (pos < 0)
                pos = 0;
            return buf[pos];
        }
    }
    return buf[0];
}

inline void resetInput(Unit* unit, int inIndex)
{
    Unit* src = unit->mInput[inIndex]->mFromUnit;
    if (src && src->mCalcRate == calc_DemandRate && src->mCalcFunc)
        (src->mCalcFunc)(src, 0);
}

template <class Op>
inline void form_d(Unit* unit, int n)
{
    if (n == 0) {
        resetInput(unit, 0);
        resetInput(unit, 1);
        return;
    }
    const float a = pullInput(unit, 0, n);
    const float b = pullInput(unit, 1, n);
    if (std::isnan(a) || std::isnan(b)) {
        unit->mOutBuf[0][0] = kEndOfStream;
        return;
    }
    Op op;
    op.begin(unit);
    unit->mOutBuf[0][0] = op.demand(a, b);
    op.end(unit);
}

} // namespace
} // namespace binary_op_demand_file
} // namespace binop

#define QX_BINARY_OP_DEFINE_DEMAND(stem, Op)                                                                       \
    void stem##_d(Unit* unit, int n) { binop::binary_op_demand_file::form_d<binop::Op>(unit, n); }

QX_BINARY_OP_STEMS(QX_BINARY_OP_DEFINE_DEMAND)

void firstarg_d(Unit* unit, int n)
{
    binop::binary_op_demand_file::form_d<binop::FirstArg>(unit, n);
}
