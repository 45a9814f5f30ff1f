// One-sample forms and plain block loops of the binary operator unit.
//
// The output block may be the same memory as either input block, so every
// loop reads sample i of its inputs before it writes sample i of the output.
// A control-rate input that changed since the last block is ramped from its
// remembered value; the ramp value itself (with its accumulated rounding) is
// remembered, not the new input value.

#include "synth/units/ops/BinaryOpFormulas.h"

#include "QX_Graph.h"
#include "QX_Rate.h"

#include <bit>

namespace binop {

void RandomBase::begin(Unit* inUnit)
{
    mSource = inUnit->mParent->mRGen;
    mRGen = *mSource;
}

namespace binary_op_ops_c_file {
namespace {

// Wire buffers are whole blocks, so the output block is either the input
// block or apart from it. Naming the in-place case gives the compiler a loop
// over one array, which it vectorises; with two pointers it adds an overlap
// check that an in-place block fails, and runs the scalar loop instead.
template <class F>
inline void mapBlock(float* out, const float* a, int n, F f)
{
    if (out == a) {
        for (int i = 0; i < n; ++i)
            out[i] = f(out[i]);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = f(a[i]);
    }
}

template <class Op>
inline void form_1(Unit* unit, int)
{
    Op op;
    op.begin(unit);
    unit->mOutBuf[0][0] = op(unit->mInBuf[0][0], unit->mInBuf[1][0]);
    op.end(unit);
}

template <class Op>
inline void form_aa(Unit* unit, int n)
{
    const float* a = unit->mInBuf[0];
    const float* b = unit->mInBuf[1];
    float* out = unit->mOutBuf[0];
    Op op;
    op.begin(unit);
    // No in-place form here: with two blocks the compiler may swap the
    // operands of a commutative operator, which changes which of two NaNs
    // comes out.
    for (int i = 0; i < n; ++i)
        out[i] = op(a[i], b[i]);
    op.end(unit);
}

template <class Op>
inline void form_ai(Unit* unit, int n)
{
    const float* a = unit->mInBuf[0];
    const float c = unit->mInBuf[1][0];
    float* out = unit->mOutBuf[0];
    if (Op::initB(c, a, out, n))
        return;
    Op op;
    op.begin(unit);
    mapBlock(out, a, n, [&](float x) { return op(x, c); });
    op.end(unit);
}

template <class Op>
inline void form_ia(Unit* unit, int n)
{
    const float c = unit->mInBuf[0][0];
    const float* b = unit->mInBuf[1];
    float* out = unit->mOutBuf[0];
    if (Op::initA(c, b, out, n))
        return;
    Op op;
    op.begin(unit);
    mapBlock(out, b, n, [&](float y) { return op(c, y); });
    op.end(unit);
}

inline float rampSlope(Unit* unit, float inFrom, float inTo)
{
    const float diff = inTo - inFrom;
    return diff * static_cast<float>(unit->mRate->mSlopeFactor);
}

// A ramp whose step no longer moves it (a slope below half a unit in the last
// place of the value, as a ramp that has nearly arrived has) holds its value
// for the whole block. Compared bit for bit, so a step that only turns -0
// into +0 still counts as a move. A NaN value keeps stepping: which NaN an
// addition passes on depends on the operand order the compiler picked.
inline bool rampHolds(float inValue, float inSlope)
{
    return inValue == inValue && std::bit_cast<uint32>(inValue + inSlope) == std::bit_cast<uint32>(inValue);
}

// The ak and ka forms are kept apart for speed: each holds its constant
// operand in a register on its own side of a possibly uncommuting operator.
template <class Op>
inline void form_ak(Unit* unit, int n)
{
    BinaryOpUGen* self = static_cast<BinaryOpUGen*>(unit);
    const float* a = unit->mInBuf[0];
    const float next = unit->mInBuf[1][0];
    float* out = unit->mOutBuf[0];
    float x = self->mPrevB;
    if (next == x) {
        if (Op::constB(x, a, out, n))
            return;
        Op op;
        op.begin(unit);
        mapBlock(out, a, n, [&](float y) { return op(y, x); });
        op.end(unit);
        return;
    }
    const float slope = rampSlope(unit, x, next);
    Op op;
    op.begin(unit);
    if (rampHolds(x, slope)) {
        mapBlock(out, a, n, [&](float y) { return op(y, x); });
    } else {
        for (int i = 0; i < n; ++i) {
            out[i] = op(a[i], x);
            x += slope;
        }
    }
    op.end(unit);
    self->mPrevB = x;
}

template <class Op>
inline void form_ka(Unit* unit, int n)
{
    BinaryOpUGen* self = static_cast<BinaryOpUGen*>(unit);
    const float next = unit->mInBuf[0][0];
    const float* b = unit->mInBuf[1];
    float* out = unit->mOutBuf[0];
    float x = self->mPrevA;
    if (next == x) {
        if (Op::constA(x, b, out, n))
            return;
        Op op;
        op.begin(unit);
        mapBlock(out, b, n, [&](float y) { return op(x, y); });
        op.end(unit);
        return;
    }
    const float slope = rampSlope(unit, x, next);
    Op op;
    op.begin(unit);
    if (rampHolds(x, slope)) {
        mapBlock(out, b, n, [&](float y) { return op(x, y); });
    } else {
        for (int i = 0; i < n; ++i) {
            out[i] = op(x, b[i]);
            x += slope;
        }
    }
    op.end(unit);
    self->mPrevA = x;
}

} // namespace
} // namespace binary_op_ops_c_file
} // namespace binop

#define QX_BINARY_OP_DEFINE_LOOPS(stem, Op)                                                                        \
    void stem##_1(Unit* unit, int n) { binop::binary_op_ops_c_file::form_1<binop::Op>(unit, n); }                                        \
    void stem##_aa(Unit* unit, int n) { binop::binary_op_ops_c_file::form_aa<binop::Op>(unit, n); }                                      \
    void stem##_ak(Unit* unit, int n) { binop::binary_op_ops_c_file::form_ak<binop::Op>(unit, n); }                                      \
    void stem##_ka(Unit* unit, int n) { binop::binary_op_ops_c_file::form_ka<binop::Op>(unit, n); }                                      \
    void stem##_ai(Unit* unit, int n) { binop::binary_op_ops_c_file::form_ai<binop::Op>(unit, n); }                                      \
    void stem##_ia(Unit* unit, int n) { binop::binary_op_ops_c_file::form_ia<binop::Op>(unit, n); }

QX_BINARY_OP_STEMS(QX_BINARY_OP_DEFINE_LOOPS)

void firstarg_1(Unit* unit, int)
{
    unit->mOutBuf[0][0] = unit->mInBuf[0][0];
}

void firstarg_aa(Unit* unit, int n)
{
    binop::copyBlock(unit->mOutBuf[0], unit->mInBuf[0], n);
}

void firstarg_ka(Unit* unit, int n)
{
    BinaryOpUGen* self = static_cast<BinaryOpUGen*>(unit);
    const float next = unit->mInBuf[0][0];
    float* out = unit->mOutBuf[0];
    float x = self->mPrevA;
    if (next == x) {
        for (int i = 0; i < n; ++i)
            out[i] = x;
        return;
    }
    const float slope = binop::binary_op_ops_c_file::rampSlope(unit, x, next);
    if (binop::binary_op_ops_c_file::rampHolds(x, slope)) {
        for (int i = 0; i < n; ++i)
            out[i] = x;
    } else {
        for (int i = 0; i < n; ++i) {
            out[i] = x;
            x += slope;
        }
    }
    self->mPrevA = x;
}

void firstarg_ia(Unit* unit, int n)
{
    const float c = unit->mInBuf[0][0];
    float* out = unit->mOutBuf[0];
    for (int i = 0; i < n; ++i)
        out[i] = c;
}

void zero_aa(Unit* unit, int n)
{
    binop::clearBlock(unit->mOutBuf[0], n);
}
