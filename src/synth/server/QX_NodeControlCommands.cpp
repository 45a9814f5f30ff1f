// Setting, filling, mapping and reading node controls. A control is named by
// an index, or by a parameter name plus an offset into its channels; a group
// passes each operation on to the nodes inside it.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Errors.h"
#include "QX_Graph.h"
#include "synth/server/QX_GraphImpl.h"
#include "synth/server/QX_Group.h"
#include "synth/server/QX_GroupWalk.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_NodeTree.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_ReplySplit.h"
#include "synth/common/LogText.h"
#include "synth/common/QX_Str.h"

#include <climits>
#include <cstdio>

namespace qx_node_control_commands_file {
namespace {

struct ControlRef {
    bool valid = false;
    bool byName = false;
    uint32 index = 0;
    int32* name = nullptr;
    int32 hash = 0;
};

ControlRef ReadControlRef(qx_msg_iter& ioMsg)
{
    ControlRef ref;
    if (ioMsg.tags && ioMsg.nextTag() == 's') {
        ref.name = ioMsg.gets4();
        if (!ref.name)
            return ref;
        ref.byName = true;
        ref.hash = Hash(ref.name);
    } else {
        ref.index = static_cast<uint32>(ioMsg.geti());
    }
    ref.valid = true;
    return ref;
}

// " for freq" or " for control 3": the control a run's count is for, as a
// refusal names it (a name escaped, since the log line carries it).
void CountOf(const ControlRef& inRef, char* outText, size_t inSize)
{
    if (inRef.byName) {
        char shown[36];
        log_escape(shown, sizeof shown, reinterpret_cast<const char*>(inRef.name), 31);
        std::snprintf(outText, inSize, " for %s", shown);
    } else {
        std::snprintf(outText, inSize, " for control %u", static_cast<unsigned>(inRef.index));
    }
}

// Offsets wrap like the unsigned indices the synth checks, so a negative
// base index lands out of range instead of overflowing.
void SetControl(Node* inNode, const ControlRef& inRef, uint32 inOffset, float inValue)
{
    if (!inRef.valid)
        return;
    if (inRef.byName)
        Node_SetControl(inNode, inRef.hash, inRef.name, inOffset, inValue);
    else
        Node_SetControl(inNode, inRef.index + inOffset, inValue);
}

void MapControl(Node* inNode, const ControlRef& inRef, uint32 inOffset, int32 inBus)
{
    if (!inRef.valid)
        return;
    if (inRef.byName)
        Node_MapControl(inNode, inRef.hash, inRef.name, inOffset, static_cast<uint32>(inBus));
    else
        Node_MapControl(inNode, inRef.index + inOffset, static_cast<uint32>(inBus));
}

void MapAudioControl(Node* inNode, const ControlRef& inRef, uint32 inOffset, int32 inBus)
{
    if (!inRef.valid)
        return;
    if (inRef.byName)
        Node_MapAudioControl(inNode, inRef.hash, inRef.name, inOffset, static_cast<uint32>(inBus));
    else
        Node_MapAudioControl(inNode, inRef.index + inOffset, static_cast<uint32>(inBus));
}

bool GetControl(Graph* inGraph, const ControlRef& inRef, uint32 inOffset, float& outValue)
{
    if (!inRef.valid)
        return false;
    if (inRef.byName)
        Graph_GetControl(inGraph, inRef.hash, inRef.name, inOffset, outValue);
    else
        Graph_GetControl(inGraph, inRef.index + inOffset, outValue);
    return true;
}

// Maps control k to the bus a 'c' or 'a' string names; true when the string
// was a mapping at all.
bool MapFromString(Node* inNode, const ControlRef& inRef, uint32 inOffset, const char* inText)
{
    if (inText[0] == 'c') {
        MapControl(inNode, inRef, inOffset, Graph_MappingBus(inText));
        return true;
    }
    if (inText[0] == 'a') {
        MapAudioControl(inNode, inRef, inOffset, Graph_MappingBus(inText));
        return true;
    }
    return false;
}

// Controls of the widest synth at or below a node: an offset at or past it
// reaches no control anywhere, so runs stop there.
uint32 ControlSpan(Node* inNode)
{
    if (!inNode->mIsGroup)
        return reinterpret_cast<Graph*>(inNode)->mNumControls;
    const Group* top = reinterpret_cast<Group*>(inNode);
    uint32 span = 0;
    for (Node* node = top->mHead; node; node = GroupWalk_Next(node, top)) {
        if (node->mIsGroup)
            continue;
        const uint32 s = reinterpret_cast<Graph*>(node)->mNumControls;
        if (s > span)
            span = s;
    }
    return span;
}

// Offsets 0 .. n-1 of a run that can still reach a control.
uint32 RunLength(Node* inNode, const ControlRef& inRef, int32 inCount)
{
    if (inCount <= 0)
        return 0;
    const int64 span = ControlSpan(inNode);
    const int64 reach = inRef.byName ? span : span - static_cast<int64>(inRef.index);
    if (reach <= 0)
        return 0;
    return static_cast<uint32>(inCount < reach ? inCount : reach);
}

bool IsDataless(char inTag)
{
    return inTag == 'T' || inTag == 'F' || inTag == 'N' || inTag == 'I';
}

QXErr MapRuns(World* inWorld, int inSize, char* inData, bool inAudio)
{
    qx_msg_iter msg(inSize, inData);
    Node* node = Msg_GetNode(inWorld, msg);
    if (!node)
        return kQXErr_NodeNotFound;
    while (msg.remain() >= 12) {
        const qx_node_control_commands_file::ControlRef ref = ReadControlRef(msg);
        const int32 bus = msg.geti();
        const int32 count = msg.geti();
        const uint32 n = RunLength(node, ref, count);
        for (uint32 k = 0; k < n; ++k) {
            const int32 target = bus == -1 ? -1 : static_cast<int32>(static_cast<uint32>(bus) + k);
            if (inAudio)
                MapAudioControl(node, ref, k, target);
            else
                MapControl(node, ref, k, target);
        }
    }
    return kQXErr_None;
}

QXErr MapSingles(World* inWorld, int inSize, char* inData, bool inAudio)
{
    qx_msg_iter msg(inSize, inData);
    Node* node = Msg_GetNode(inWorld, msg);
    if (!node)
        return kQXErr_NodeNotFound;
    while (msg.remain() >= 8) {
        const qx_node_control_commands_file::ControlRef ref = ReadControlRef(msg);
        const int32 bus = msg.geti();
        if (inAudio)
            MapAudioControl(node, ref, 0, bus);
        else
            MapControl(node, ref, 0, bus);
    }
    return kQXErr_None;
}

void AddRefToReply(big_qxpacket& ioPacket, const ControlRef& inRef)
{
    if (inRef.byName) {
        ioPacket.addtag('s');
        ioPacket.adds(reinterpret_cast<const char*>(inRef.name));
    } else {
        ioPacket.addtag('i');
        ioPacket.addi(static_cast<int32>(inRef.index));
    }
}

} // namespace
} // namespace qx_node_control_commands_file

QXErr meth_n_set(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    Node* node = Msg_GetNode(inWorld, msg);
    if (!node)
        return kQXErr_NodeNotFound;

    while (msg.remain() >= 8) {
        const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(msg);
        uint32 k = 0;
        int depth = 0;
        // Every pass either moves to the next tag or leaves the loop, so an
        // unclosed array or an unexpected tag cannot stall the command.
        do {
            const char tag = msg.tags ? msg.nextTag() : 'f';
            if (tag == 0)
                break;
            if (tag == '[') {
                ++depth;
                ++msg.count;
                continue;
            }
            if (tag == ']') {
                --depth;
                ++msg.count;
                continue;
            }
            if (msg.remain() == 0)
                break;
            if (tag == 'f' || tag == 'i') {
                qx_node_control_commands_file::SetControl(node, ref, k++, msg.getf());
            } else if (tag == 's') {
                const char* text = msg.gets();
                if (!text)
                    break;
                if (qx_node_control_commands_file::MapFromString(node, ref, k, text))
                    ++k;
            } else if (depth > 0) {
                // Inside an array an argument of another type is passed over.
                if (qx_node_control_commands_file::IsDataless(tag))
                    ++msg.count;
                else
                    msg.geti();
            } else {
                // Outside an array it is left for the next control reference.
                break;
            }
        } while (depth > 0);
    }
    return kQXErr_None;
}

QXErr meth_n_setn(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    Node* node = Msg_GetNode(inWorld, msg);
    if (!node)
        return kQXErr_NodeNotFound;

    while (msg.remain()) {
        const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(msg);
        const int32 countArgument = msg.count + 1;
        const int32 count = msg.geti();
        int32 k = 0;
        for (; k < count && msg.remain(); ++k) {
            if (msg.tags && msg.nextTag() == 's') {
                const char* text = msg.gets();
                if (text)
                    qx_node_control_commands_file::MapFromString(node, ref, static_cast<uint32>(k), text);
            } else {
                SetControl(node, ref, static_cast<uint32>(k), msg.getf());
            }
        }
        // The values ran out first: only the last run can end so.
        if (k < count) {
            char of[48];
            qx_node_control_commands_file::CountOf(ref, of, sizeof of);
            return QX_RefuseShortRun(inWorld, countArgument, of, count, k);
        }
    }
    return kQXErr_None;
}

QXErr meth_n_fill(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    Node* node = Msg_GetNode(inWorld, msg);
    if (!node)
        return kQXErr_NodeNotFound;

    while (msg.remain() >= 12) {
        const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(msg);
        const int32 count = msg.geti();
        const float value = msg.getf();
        const uint32 n = RunLength(node, ref, count);
        for (uint32 k = 0; k < n; ++k)
            SetControl(node, ref, k, value);
        if (msg.tags && msg.nextTag() == 's') {
            const char* text = msg.gets();
            if (text && text[0] == 'c') {
                const int32 bus = Graph_MappingBus(text);
                for (uint32 k = 0; k < n; ++k)
                    MapControl(node, ref, k, bus == -1 ? -1 : static_cast<int32>(static_cast<uint32>(bus) + k));
            }
        }
    }
    return kQXErr_None;
}

QXErr meth_n_map(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_node_control_commands_file::MapSingles(inWorld, inSize, inData, false);
}

QXErr meth_n_mapa(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_node_control_commands_file::MapSingles(inWorld, inSize, inData, true);
}

QXErr meth_n_mapn(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_node_control_commands_file::MapRuns(inWorld, inSize, inData, false);
}

QXErr meth_n_mapan(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    return qx_node_control_commands_file::MapRuns(inWorld, inSize, inData, true);
}

namespace qx_node_control_commands_file {
namespace {

// Bytes a control reference takes in a reply.
size_t RefBytes(const ControlRef& inRef)
{
    return inRef.byName ? ((std::strlen(reinterpret_cast<const char*>(inRef.name)) >> 2) + 1) * 4 : 4;
}

constexpr size_t kNodeReplyBytes = 65516;

} // namespace
} // namespace qx_node_control_commands_file

// A reply that would outgrow its packet ends with the last row that fits:
// the builder's overflow would throw on the audio thread.
QXErr meth_s_get(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    Graph* graph = Msg_GetGraph(inWorld, msg);
    if (!graph)
        return kQXErr_NodeNotFound;

    // The tag area must be exactly the reply's: extra padding would be read
    // as data by the client. The first pass stops where the reply will.
    const size_t addressLength = std::strlen("/n_set");
    size_t numArgs = 1;
    size_t numBytes = 4;
    int64 numRefs = 0;
    {
        qx_msg_iter pass = msg;
        while (pass.remain() >= 4) {
            const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(pass);
            float value = 0.f;
            if (!ref.valid || !qx_node_control_commands_file::GetControl(graph, ref, 0, value))
                break;
            if (QX_MessageBytes(addressLength, numArgs + 2, numBytes + qx_node_control_commands_file::RefBytes(ref) + 4) > qx_node_control_commands_file::kNodeReplyBytes)
                break;
            numArgs += 2;
            numBytes += qx_node_control_commands_file::RefBytes(ref) + 4;
            ++numRefs;
        }
    }

    big_qxpacket packet;
    packet.adds("/n_set");
    packet.maketags(static_cast<int>(1 + numArgs));
    packet.addtag('i');
    packet.addi(Node_PublicID(&graph->mNode));
    for (int64 k = 0; k < numRefs; ++k) {
        const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(msg);
        float value = 0.f;
        GetControl(graph, ref, 0, value);
        AddRefToReply(packet, ref);
        packet.addtag('f');
        packet.addf(value);
    }
    return SendReplyPacket(inWorld, inReply, packet.data(), packet.size());
}

QXErr meth_s_getn(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    Graph* graph = Msg_GetGraph(inWorld, msg);
    if (!graph)
        return kQXErr_NodeNotFound;

    // First pass: the runs and how many of their values fit.
    const size_t addressLength = std::strlen("/n_setn");
    size_t numArgs = 1;
    size_t numBytes = 4;
    int64 numRuns = 0;
    int32 lastValues = 0; // values of the last run, cut to what fits
    {
        qx_msg_iter pass = msg;
        while (pass.remain()) {
            const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(pass);
            if (!ref.valid)
                break;
            const int32 count = pass.geti();
            const size_t head = RefBytes(ref) + 4;
            if (QX_MessageBytes(addressLength, numArgs + 2, numBytes + head) > qx_node_control_commands_file::kNodeReplyBytes)
                break;
            const size_t fit = QX_RowsThatFit<static_cast<int>(qx_node_control_commands_file::kNodeReplyBytes)>(addressLength, numArgs + 2,
                                                                               numBytes + head, 1, 4);
            const int32 values = count <= 0 ? 0 : (fit < static_cast<size_t>(count) ? static_cast<int32>(fit) : count);
            numArgs += 2 + static_cast<size_t>(values);
            numBytes += head + 4 * static_cast<size_t>(values);
            ++numRuns;
            lastValues = values;
            if (values < count)
                break;
        }
    }

    big_qxpacket packet;
    packet.adds("/n_setn");
    packet.maketags(static_cast<int>(1 + numArgs));
    packet.addtag('i');
    packet.addi(Node_PublicID(&graph->mNode));
    for (int64 run = 0; run < numRuns; ++run) {
        const qx_node_control_commands_file::ControlRef ref = qx_node_control_commands_file::ReadControlRef(msg);
        int32 count = msg.geti();
        if (run == numRuns - 1 && count > lastValues)
            count = lastValues;
        AddRefToReply(packet, ref);
        packet.addtag('i');
        packet.addi(count);
        for (int32 k = 0; k < count; ++k) {
            float value = 0.f;
            GetControl(graph, ref, static_cast<uint32>(k), value);
            packet.addtag('f');
            packet.addf(value);
        }
    }
    return SendReplyPacket(inWorld, inReply, packet.data(), packet.size());
}
