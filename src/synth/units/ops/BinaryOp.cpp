// The binary operator unit: registration, constructor and calc selection.
//
// Operator, input rates and block length are fixed when the unit is built, so
// the constructor picks one specialised calc function for that combination
// and no calc function ever branches on the operator.

#include "synth/units/ops/BinaryOpFormulas.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/units/ops/BinaryOpOps.h"

#include "QX_InterfaceTable.h"
#include "synth/server/QX_Library.h"
#include "QX_Wire.h"

#include <initializer_list>

namespace binary_op_file {
namespace {

InterfaceTable* ft = nullptr;

// Input-rate pairs (first letter: input 0); kNoPair has no formula.
enum Pair { kAA, kAK, kKA, kAI, kIA, kNumPairs, kNoPair = kNumPairs };

struct OperatorForms {
    UnitCalcFunc one;
    UnitCalcFunc demand;
    UnitCalcFunc pair[kNumPairs];
};

#define QX_BINOP_FORMS(stem)                                                                                       \
    {                                                                                                              \
        &stem##_1, &stem##_d, { &stem##_aa, &stem##_ak, &stem##_ka, &stem##_ai, &stem##_ia }                       \
    }

// By operator index. Indices without an operator of their own use add.
const OperatorForms kForms[opNumBinarySelectors] = {
    QX_BINOP_FORMS(add),        // opAdd
    QX_BINOP_FORMS(sub),        // opSub
    QX_BINOP_FORMS(mul),        // opMul
    QX_BINOP_FORMS(idiv),       // opIDiv
    QX_BINOP_FORMS(div),        // opFDiv
    QX_BINOP_FORMS(mod),        // opMod
    QX_BINOP_FORMS(eq),         // opEQ
    QX_BINOP_FORMS(neq),        // opNE
    QX_BINOP_FORMS(lt),         // opLT
    QX_BINOP_FORMS(gt),         // opGT
    QX_BINOP_FORMS(le),         // opLE
    QX_BINOP_FORMS(ge),         // opGE
    QX_BINOP_FORMS(min),        // opMin
    QX_BINOP_FORMS(max),        // opMax
    QX_BINOP_FORMS(and),        // opBitAnd
    QX_BINOP_FORMS(or),         // opBitOr
    QX_BINOP_FORMS(xor),        // opBitXor
    QX_BINOP_FORMS(lcm),        // opLCM
    QX_BINOP_FORMS(gcd),        // opGCD
    QX_BINOP_FORMS(round),      // opRound
    QX_BINOP_FORMS(roundUp),    // opRoundUp
    QX_BINOP_FORMS(trunc),      // opTrunc
    QX_BINOP_FORMS(atan2),      // opAtan2
    QX_BINOP_FORMS(hypot),      // opHypot
    QX_BINOP_FORMS(hypotx),     // opHypotx
    QX_BINOP_FORMS(pow),        // opPow
    QX_BINOP_FORMS(leftShift),  // opShiftLeft
    QX_BINOP_FORMS(rightShift), // opShiftRight
    QX_BINOP_FORMS(add),        // opUnsignedShift
    QX_BINOP_FORMS(add),        // opFill
    QX_BINOP_FORMS(ring1),      // opRing1
    QX_BINOP_FORMS(ring2),      // opRing2
    QX_BINOP_FORMS(ring3),      // opRing3
    QX_BINOP_FORMS(ring4),      // opRing4
    QX_BINOP_FORMS(difsqr),     // opDifSqr
    QX_BINOP_FORMS(sumsqr),     // opSumSqr
    QX_BINOP_FORMS(sqrsum),     // opSqrSum
    QX_BINOP_FORMS(sqrdif),     // opSqrDif
    QX_BINOP_FORMS(absdif),     // opAbsDif
    QX_BINOP_FORMS(thresh),     // opThresh
    QX_BINOP_FORMS(amclip),     // opAMClip
    QX_BINOP_FORMS(scaleneg),   // opScaleNeg
    QX_BINOP_FORMS(clip2),      // opClip2
    QX_BINOP_FORMS(excess),     // opExcess
    QX_BINOP_FORMS(fold2),      // opFold2
    QX_BINOP_FORMS(wrap2),      // opWrap2
    // opFirstArg has no loop per pair: ak and ai copy input 0's block.
    {&firstarg_1, &firstarg_d, {&firstarg_aa, &firstarg_aa, &firstarg_ka, &firstarg_aa, &firstarg_ia}},
    QX_BINOP_FORMS(rrand),   // opRandRange
    QX_BINOP_FORMS(exprand), // opExpRandRange
};

#undef QX_BINOP_FORMS

// The special index reads as unsigned 16 bits; every index without an
// operator of its own lands on a row of plain add forms.
inline int operatorIndex(const BinaryOpUGen* unit)
{
    const uint16 index = static_cast<uint16>(unit->mSpecialIndex);
    return index < opNumBinarySelectors ? int(index) : int(opUnsignedShift);
}

inline Pair pairOf(const BinaryOpUGen* unit)
{
    const int32 rateA = unit->mInput[0]->mCalcRate;
    const int32 rateB = unit->mInput[1]->mCalcRate;
    if (rateA == calc_FullRate) {
        if (rateB == calc_FullRate)
            return kAA;
        if (rateB == calc_BufRate)
            return kAK;
        if (rateB == calc_ScalarRate)
            return kAI;
        return kNoPair;
    }
    if (rateB == calc_FullRate) {
        if (rateA == calc_BufRate)
            return kKA;
        if (rateA == calc_ScalarRate)
            return kIA;
    }
    return kNoPair;
}

// A cell without a kernel is served by the plain loop of the same operator
// and pair. opUnsignedShift and opFill, and every index past the table, stay
// on the plain add loops. The widest form the processor runs comes first;
// a missing table or cell falls back to the next narrower one.
UnitCalcFunc chooseVector(BinaryOpUGen* unit, std::initializer_list<const BinaryOpKernelRow*> inTables)
{
    const binary_op_file::Pair pair = pairOf(unit);
    if (pair == kNoPair)
        return &zero_aa;
    const int index = operatorIndex(unit);
    for (const BinaryOpKernelRow* table : inTables)
        if (table && table[index].pair[pair])
            return table[index].pair[pair];
    return kForms[index].pair[pair];
}

} // namespace
} // namespace binary_op_file

UnitCalcFunc ChooseDemandFunc(BinaryOpUGen* unit)
{
    return binary_op_file::kForms[binary_op_file::operatorIndex(unit)].demand;
}

UnitCalcFunc ChooseOneSampleFunc(BinaryOpUGen* unit)
{
    return binary_op_file::kForms[binary_op_file::operatorIndex(unit)].one;
}

UnitCalcFunc ChooseOperatorFunc(BinaryOpUGen* unit)
{
    return unit->mCalcRate == calc_DemandRate ? ChooseDemandFunc(unit) : ChooseOneSampleFunc(unit);
}

UnitCalcFunc ChooseNormalFunc(BinaryOpUGen* unit)
{
    const binary_op_file::Pair pair = binary_op_file::pairOf(unit);
    if (pair == binary_op_file::kNoPair)
        return &zero_aa;
    return binary_op_file::kForms[binary_op_file::operatorIndex(unit)].pair[pair];
}

UnitCalcFunc ChooseSimdFunc(BinaryOpUGen* unit)
{
    return binary_op_file::chooseVector(unit, {BinaryOpAvx512Kernels(), BinaryOpAvx2Kernels(), BinaryOpSimdKernels()});
}

UnitCalcFunc ChooseSimdFunc_64(BinaryOpUGen* unit)
{
    return binary_op_file::chooseVector(unit, {BinaryOpAvx512Kernels64(), BinaryOpAvx2Kernels64(), BinaryOpSimd64Kernels()});
}

void BinaryOpUGen_Ctor(Unit* inUnit)
{
    BinaryOpUGen* unit = static_cast<BinaryOpUGen*>(inUnit);
    // A definition may declare fewer wires than the operator reads and writes.
    if (unit->mNumInputs < 2 || unit->mNumOutputs < 1) {
        unit->mCalcFunc = binary_op_file::ft->fClearUnitOutputs;
        binary_op_file::ft->fClearUnitOutputs(unit, 1);
        unit->mDone = 1;
        return;
    }

    unit->mPrevA = unit->mInBuf[0][0];
    unit->mPrevB = unit->mInBuf[1][0];

    const int32 length = unit->mBufLength;
    if (length <= 1) {
        unit->mCalcFunc = ChooseOperatorFunc(unit);
        if (unit->mCalcRate == calc_DemandRate)
            unit->mOutBuf[0][0] = 0.f;
        else
            (unit->mCalcFunc)(unit, 1);
        return;
    }

    // The first sample always comes from the plain loop, so no kernel ever
    // sees a one-sample call.
    const UnitCalcFunc plain = ChooseNormalFunc(unit);
    plain(unit, 1);
    if (length % 16 != 0)
        unit->mCalcFunc = plain;
    else if (length == 64)
        unit->mCalcFunc = ChooseSimdFunc_64(unit);
    else
        unit->mCalcFunc = ChooseSimdFunc(unit);
}

// The inputs each kind of the family reads, the least for a kind with a
// variable list: a definition that gives one fewer is refused when loaded.
static const UnitInputCount kBinaryOpInputs[] = {
    {"BinaryOpUGen", 2}
};

void BinaryOp_Load(InterfaceTable* inTable)
{
    binary_op_file::ft = inTable;
    (void)binary_op_file::ft->fDefineUnit("BinaryOpUGen", sizeof(BinaryOpUGen), &BinaryOpUGen_Ctor, nullptr, 0);
    DeclareUnitInputs(kBinaryOpInputs);
}
