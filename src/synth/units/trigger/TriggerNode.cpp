// Node-control units of the trigger family: they end or pause their own
// synth or another node, or watch whether a unit of the synth has finished.
// All work at control rate: once a block, on the first sample of their inputs.

#include "synth/units/trigger/TriggerFamily.h"

namespace trigger_ugens {

namespace trigger_node_file {
namespace {

struct Done : public Unit {
    Unit* m_src;
};

struct FreeSelf : public Unit {
    float m_prevtrig;
};

struct PauseSelf : public Unit {
    float m_prevtrig;
};

struct Pause : public Unit {
    int m_state;
};

struct Free : public Unit {
    float m_prevtrig;
};

struct FreeSelfWhenDone : public Unit {
    Unit* m_src;
};

struct PauseSelfWhenDone : public Unit {
    Unit* m_src;
};

inline Unit* sourceOf(const Unit* u) { return u->mInput[0]->mFromUnit; }
inline Node* nodeById(const Unit* u, int i) { return ft->fGetNode(u->mWorld, qx_float_to_int32(in0(u, i))); }

// ---------------------------------------------------------------- Done

void Done_next(Done* unit, int)
{
    out(unit, 0)[0] = unit->m_src && unit->m_src->mDone ? 1.f : 0.f;
}

void Done_Ctor(Done* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->m_src = sourceOf(unit);
    unit->mCalcFunc = calcOf<Done_next>;
    Done_next(unit, 1);
}

// ---------------------------------------------------------------- FreeSelf, PauseSelf

void FreeSelf_next(FreeSelf* unit, int)
{
    const float cur = in0(unit, 0);
    if (triggers(unit->m_prevtrig, cur))
        ft->fNodeEnd(selfNode(unit));
    unit->m_prevtrig = cur;
}

// A request made by a constructor is overridden when the synth's calc is
// installed; the previous trigger stays 0 so the first block repeats it.
void FreeSelf_Ctor(FreeSelf* unit)
{
    if (!checkWiring(unit, 1, 0))
        return;
    unit->mCalcFunc = calcOf<FreeSelf_next>;
    unit->m_prevtrig = 0.f;
    if (in0(unit, 0) > 0.f)
        ft->fNodeEnd(selfNode(unit));
}

void PauseSelf_next(PauseSelf* unit, int)
{
    const float cur = in0(unit, 0);
    if (triggers(unit->m_prevtrig, cur))
        ft->fNodeRun(selfNode(unit), 0);
    unit->m_prevtrig = cur;
}

// No request from the constructor: a pause is announced to clients when it
// is made, and one made here would be undone by the synth's installation,
// leaving clients a pause that never happened. The first block makes it.
void PauseSelf_Ctor(PauseSelf* unit)
{
    if (!checkWiring(unit, 1, 0))
        return;
    unit->mCalcFunc = calcOf<PauseSelf_next>;
    unit->m_prevtrig = 0.f;
}

// ---------------------------------------------------------------- Pause, Free

void Pause_next(Pause* unit, int)
{
    const float gate = in0(unit, 0);
    const int state = gate == 0.f ? 0 : 1;
    if (state != unit->m_state) {
        unit->m_state = state;
        if (Node* node = nodeById(unit, 1))
            ft->fNodeRun(node, state);
    }
    out(unit, 0)[0] = gate;
}

void Pause_Ctor(Pause* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = calcOf<Pause_next>;
    unit->m_state = 1;
    out(unit, 0)[0] = in0(unit, 0);
}

void Free_next(Free* unit, int)
{
    const float cur = in0(unit, 0);
    if (triggers(unit->m_prevtrig, cur)) {
        if (Node* node = nodeById(unit, 1))
            ft->fNodeEnd(node);
    }
    unit->m_prevtrig = cur;
    out(unit, 0)[0] = cur;
}

void Free_Ctor(Free* unit)
{
    if (!checkWiring(unit, 2))
        return;
    unit->mCalcFunc = calcOf<Free_next>;
    unit->m_prevtrig = 0.f;
    out(unit, 0)[0] = in0(unit, 0);
}

// ---------------------------------------------------------------- *SelfWhenDone

void FreeSelfWhenDone_next(FreeSelfWhenDone* unit, int)
{
    if (unit->m_src->mDone) {
        ft->fNodeEnd(selfNode(unit));
        unit->mCalcFunc = ft->fClearUnitOutputs;
    }
    out(unit, 0)[0] = in0(unit, 0);
}

void PauseSelfWhenDone_next(PauseSelfWhenDone* unit, int)
{
    if (unit->m_src->mDone) {
        ft->fNodeRun(selfNode(unit), 0);
        unit->mCalcFunc = ft->fClearUnitOutputs;
    }
    out(unit, 0)[0] = in0(unit, 0);
}

// With no unit to watch the unit only outputs zeros. A source already
// finished gets its end requested at once, but the watching calc stays
// installed so the first block repeats the request once it can take effect;
// a pause is left to the first block alone (see PauseSelf).
template <class T, void (*Next)(T*, int), bool End>
void whenDoneCtor(T* unit)
{
    if (!checkWiring(unit, 1))
        return;
    unit->m_src = sourceOf(unit);
    if (!unit->m_src) {
        unit->mCalcFunc = ft->fClearUnitOutputs;
        ft->fClearUnitOutputs(unit, 1);
        return;
    }
    unit->mCalcFunc = calcOf<Next>;
    if constexpr (End) {
        if (unit->m_src->mDone)
            ft->fNodeEnd(selfNode(unit));
    }
    out(unit, 0)[0] = in0(unit, 0);
}

void FreeSelfWhenDone_Ctor(FreeSelfWhenDone* unit)
{
    whenDoneCtor<FreeSelfWhenDone, FreeSelfWhenDone_next, true>(unit);
}
void PauseSelfWhenDone_Ctor(PauseSelfWhenDone* unit)
{
    whenDoneCtor<PauseSelfWhenDone, PauseSelfWhenDone_next, false>(unit);
}

} // namespace
} // namespace trigger_node_file

const UnitRow kNodeKinds[] = {
    {"Done", sizeof(trigger_node_file::Done), ctorOf<trigger_node_file::Done_Ctor>, nullptr},
    {"Pause", sizeof(trigger_node_file::Pause), ctorOf<trigger_node_file::Pause_Ctor>, nullptr},
    {"FreeSelf", sizeof(trigger_node_file::FreeSelf), ctorOf<trigger_node_file::FreeSelf_Ctor>, nullptr},
    {"PauseSelf", sizeof(trigger_node_file::PauseSelf), ctorOf<trigger_node_file::PauseSelf_Ctor>, nullptr},
    {"Free", sizeof(trigger_node_file::Free), ctorOf<trigger_node_file::Free_Ctor>, nullptr},
    {"FreeSelfWhenDone", sizeof(trigger_node_file::FreeSelfWhenDone), ctorOf<trigger_node_file::FreeSelfWhenDone_Ctor>, nullptr},
    {"PauseSelfWhenDone", sizeof(trigger_node_file::PauseSelfWhenDone), ctorOf<trigger_node_file::PauseSelfWhenDone_Ctor>, nullptr},
};
const int kNumNodeKinds = static_cast<int>(sizeof(kNodeKinds) / sizeof(kNodeKinds[0]));

} // namespace trigger_ugens
