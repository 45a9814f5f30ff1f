// Controls of a synth: setting, reading and bus mapping by index and by name,
// and the control arguments a synth is created with.

#include "synth/server/QX_GraphImpl.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/common/QX_Str.h"
#include "QX_World.h"

#include <climits>

void Graph_ReadControlArgs(Graph* inGraph, qx_msg_iter* inArgs, bool inArgType);

namespace qx_graph_controls_file {
namespace {

GraphDef* defOf(Graph* inGraph)
{
    return reinterpret_cast<GraphDef*>(inGraph->mNode.mDef);
}

// The control inIndex places after the named control's first, or false. A
// run from a name goes on past the name's own channels into the controls
// after it, as a run from an index does: "freq" 2 sets freq and the control
// that follows. The synth's own bound stops it.
bool controlByName(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, uint32& outControl)
{
    ParamSpecTable* table = defOf(inGraph)->mParamSpecTable;
    if (!table)
        return false;
    ParamSpec* param = table->Get(inHash, inName);
    if (!param)
        return false;
    const uint64 control = static_cast<uint64>(static_cast<uint32>(param->mIndex)) + inIndex;
    if (control >= inGraph->mNumControls)
        return false;
    outControl = static_cast<uint32>(control);
    return true;
}

// The control a value of the argument list lands on: a name (hash and words)
// or a plain index.
struct ControlRef {
    int32* name = nullptr;
    int32 hash = 0;
    int32 index = 0;

    void set(Graph* inGraph, uint32 inPos, float inValue) const
    {
        if (name)
            Graph_SetControl(inGraph, hash, name, inPos, inValue);
        else
            Graph_SetControl(inGraph, static_cast<uint32>(index) + inPos, inValue);
    }

    void map(Graph* inGraph, uint32 inPos, const char* inText) const
    {
        const char kind = inText[0];
        if (kind != 'c' && kind != 'a')
            return;
        const uint32 bus = static_cast<uint32>(Graph_MappingBus(inText));
        if (kind == 'c') {
            if (name)
                Graph_MapControl(inGraph, hash, name, inPos, bus);
            else
                Graph_MapControl(inGraph, static_cast<uint32>(index) + inPos, bus);
        } else {
            if (name)
                Graph_MapAudioControl(inGraph, hash, name, inPos, bus);
            else
                Graph_MapAudioControl(inGraph, static_cast<uint32>(index) + inPos, bus);
        }
    }
};

bool readControlRef(qx_msg_iter& ioMsg, ControlRef& outRef)
{
    if (ioMsg.nextTag('i') == 's') {
        outRef.name = ioMsg.gets4();
        if (!outRef.name)
            return false;
        outRef.hash = Hash(outRef.name);
    } else {
        outRef.name = nullptr;
        outRef.index = ioMsg.geti();
    }
    return true;
}

// "/s_new" form: a control, then one value or one bracketed array of values.
void readPairs(Graph* inGraph, qx_msg_iter& ioMsg)
{
    while (ioMsg.remain() >= 8) {
        ControlRef ref;
        if (!readControlRef(ioMsg, ref))
            return;

        uint32 pos = 0;
        int depth = 0;
        do {
            if (ioMsg.remain() == 0)
                return;
            const char tag = ioMsg.nextTag('f');
            switch (tag) {
                case 'f':
                case 'i':
                    ref.set(inGraph, pos++, ioMsg.getf());
                    break;
                case 's':
                    if (const char* text = ioMsg.gets())
                        ref.map(inGraph, pos, text);
                    ++pos;
                    break;
                case '[':
                    ioMsg.geti(); // consumes only the tag
                    ++depth;
                    break;
                case ']':
                    ioMsg.geti();
                    if (depth > 0)
                        --depth;
                    break;
                case 0:
                    ioMsg.geti(); // tags used up: ends the message
                    return;
                default:
                    // A value of another type is passed over so the loop
                    // always moves on.
                    ioMsg.geti();
                    break;
            }
        } while (depth > 0);
    }
}

// "/s_newargs" form: a control, a count, then that many values.
void readCountedLists(Graph* inGraph, qx_msg_iter& ioMsg)
{
    while (ioMsg.remain() > 0) {
        ControlRef ref;
        if (!readControlRef(ioMsg, ref))
            return;
        const int32 count = ioMsg.geti();
        for (int32 i = 0; i < count && ioMsg.remain() > 0; ++i) {
            if (ioMsg.nextTag('f') == 's') {
                if (const char* text = ioMsg.gets())
                    ref.map(inGraph, static_cast<uint32>(i), text);
            } else {
                ref.set(inGraph, static_cast<uint32>(i), ioMsg.getf());
            }
        }
    }
}

} // namespace
} // namespace qx_graph_controls_file

// Long digit runs saturate rather than wrap into a negative number that
// would unmap.
int32 Graph_MappingBus(const char* inText)
{
    const char* p = inText + 1;
    if (*p == 0)
        return -1;
    int64_t bus = 0;
    while (*p >= '0' && *p <= '9') {
        bus = bus * 10 + (*p - '0');
        if (bus > INT32_MAX)
            bus = INT32_MAX;
        ++p;
    }
    return static_cast<int32>(bus);
}

void Graph_ReadControlArgs(Graph* inGraph, qx_msg_iter* inArgs, bool inArgType)
{
    if (inArgType)
        qx_graph_controls_file::readPairs(inGraph, *inArgs);
    else
        qx_graph_controls_file::readCountedLists(inGraph, *inArgs);
}

void Graph_SetControl(Graph* inGraph, uint32 inIndex, float inValue)
{
    if (inIndex >= inGraph->mNumControls)
        return;
    inGraph->mControlRates[inIndex] = 0;
    inGraph->mMapControls[inIndex] = &inGraph->mControls[inIndex];
    inGraph->mControls[inIndex] = inValue;
}

void Graph_SetControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, float inValue)
{
    uint32 control;
    if (qx_graph_controls_file::controlByName(inGraph, inHash, inName, inIndex, control))
        Graph_SetControl(inGraph, control, inValue);
}

QXErr Graph_GetControl(Graph* inGraph, uint32 inIndex, float& outValue)
{
    if (inIndex >= inGraph->mNumControls)
        return kQXErr_IndexOutOfRange;
    outValue = inGraph->mControls[inIndex];
    return kQXErr_None;
}

QXErr Graph_GetControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, float& outValue)
{
    uint32 control;
    if (!qx_graph_controls_file::controlByName(inGraph, inHash, inName, inIndex, control))
        return kQXErr_IndexOutOfRange;
    return Graph_GetControl(inGraph, control, outValue);
}

void Graph_MapControl(Graph* inGraph, uint32 inIndex, uint32 inBus)
{
    if (inIndex >= inGraph->mNumControls)
        return;
    World* world = inGraph->mNode.mWorld;
    if (static_cast<int32>(inBus) < 0) {
        inGraph->mControlRates[inIndex] = 0;
        inGraph->mMapControls[inIndex] = &inGraph->mControls[inIndex];
    } else if (inBus < world->mNumControlBusChannels) {
        inGraph->mControlRates[inIndex] = 1;
        inGraph->mMapControls[inIndex] = world->mControlBus + inBus;
        Graph_ReadControlOutOfPlace(inGraph, inIndex);
    }
}

void Graph_MapControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    uint32 control;
    if (qx_graph_controls_file::controlByName(inGraph, inHash, inName, inIndex, control))
        Graph_MapControl(inGraph, control, inBus);
}

void Graph_MapAudioControl(Graph* inGraph, uint32 inIndex, uint32 inBus)
{
    if (inIndex >= inGraph->mNumControls)
        return;
    World* world = inGraph->mNode.mWorld;
    if (static_cast<int32>(inBus) < 0) {
        inGraph->mControlRates[inIndex] = 0;
        inGraph->mMapControls[inIndex] = &inGraph->mControls[inIndex];
    } else if (inBus < world->mNumAudioBusChannels) {
        inGraph->mControlRates[inIndex] = 2;
        inGraph->mAudioBusOffsets[inIndex] = static_cast<int32>(inBus);
        inGraph->mMapControls[inIndex] = world->mAudioBus + static_cast<size_t>(inBus) * world->mBufLength;
        Graph_ReadControlOutOfPlace(inGraph, inIndex);
    }
}

void Graph_MapAudioControl(Graph* inGraph, int32 inHash, int32* inName, uint32 inIndex, uint32 inBus)
{
    uint32 control;
    if (qx_graph_controls_file::controlByName(inGraph, inHash, inName, inIndex, control))
        Graph_MapAudioControl(inGraph, control, inBus);
}
