#pragma once

// The server command set: the registry of numbered commands, message and
// bundle dispatch, the reply builders every handler uses, node references
// read from arguments, and the prototypes of every command handler.
// Everything here runs on the audio thread.

#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_ReplyAddress.h"
#include "QX_Types.h"

struct World;
struct Node;
struct Group;
struct Graph;
struct qx_msg_iter;
struct QX_ArgShape;

// --- Registry ---

// A handler receives the bytes of the message after its address: the
// type-tag string (when present) and the arguments.
typedef QXErr (*QX_CommandFunc)(World* inWorld, int inSize, char* inData, ReplyAddress* inReply);

class QX_NamedObj {
public:
    QX_NamedObj();
    virtual ~QX_NamedObj() = default;

    // A name longer than 31 characters leaves the name as it was.
    void SetName(const char* inName);
    const char* Name() const { return reinterpret_cast<const char*>(mName); }

    int32 mName[kQXNameLen];
    int32 mHash;
};

class QX_LibCmd : public QX_NamedObj {
public:
    QX_LibCmd(const char* inName, QX_CommandFunc inFunc);

    // Runs the handler; failures (codes, thrown ints, exceptions) become
    // "/fail" replies unless failure reporting is off. Never throws.
    QXErr Perform(World* inWorld, int inSize, char* inData, ReplyAddress* inReply);

    QX_CommandFunc mFunc;
    // The argument types checked before mFunc runs, or null (QX_ArgShapes.h).
    const QX_ArgShape* mShape = nullptr;
};

inline constexpr int kNumCommandNumbers = 68;

// Both are filled once by the library set-up and only read afterwards.
extern HashTable<QX_LibCmd, Malloc>* gCmdLib;
extern QX_LibCmd* gCmdArray[kNumCommandNumbers];

// Registers name as "/name" and "name", and number as "/name". Always 0.
QXErr NewCommand(const char* inName, uint32 inNumber, QX_CommandFunc inFunc);
// Makes gCmdLib unless it exists.
void CreateCommandTable();
// Registers the whole numbered table.
void initMiscCommands();

// --- Dispatch ---

struct OSC_Packet {
    char* mData;
    int32 mSize;
    bool mIsBundle;
    ReplyAddress mReplyAddr;
};

enum PacketStatus { PacketPerformed = 0, PacketScheduled = 1 };

// The largest packet a command transport delivers (a stream frame), so that
// whatever a transport accepts is performed and answered.
inline constexpr int32 kMaxOSCPacketSize = 262144;
// Bundles nest down to this depth below the outermost one (depth 0), as deep
// as the transports' check lets them through. A bundle has no element limit:
// the packet's size bounds it, and every element of a bundle that holds
// together runs.
inline constexpr int kMaxBundleDepth = 63;

// 0 or the command's code; 1 for a message that cannot be dispatched, 6 for
// an unknown command (which answers nothing).
int PerformOSCMessage(World* inWorld, int inSize, char* inData, ReplyAddress* inReply);
// The time tag is not looked at: the host holds timed bundles until due. A
// bundle runs whole or not at all: one whose elements do not hold together,
// at any depth, is refused with its log line before any element runs.
void PerformOSCBundle(World* inWorld, OSC_Packet* inPacket);
PacketStatus PerformCompletionMsg(World* inWorld, const OSC_Packet& inPacket);

// Bit 1: readable form; bit 2: the first 64 bytes in hex.
void dumpOSCtoDebug(int inMode, int inSize, const char* inData, const char* inPrefix);

// --- Replies ---

// What the replies that have not left yet may hold beside the reply ring, in
// bytes: a command whose answer alone would take more is refused before
// anything of it is sent, and the replies of a bundle past it are lost, and
// the caller told how many.
inline constexpr size_t kQXReplyWaitBytes = size_t(4) << 20;

void SendDone(ReplyAddress* inReply, const char* inCmdName);
void SendDoneWithIntValue(ReplyAddress* inReply, const char* inCmdName, int32 inValue);
// Letters: i (int), f (double, sent as float), d (double), h (int64),
// s (text), b (int length, then a pointer to that many bytes). Other letters
// add nothing and take no value.
void SendDoneWithVarArgs(ReplyAddress* inReply, const char* inCmdName, const char* inFormat, ...);
void SendFailure(ReplyAddress* inReply, const char* inCmdName, const char* inErrText);
void SendFailureWithIntValue(ReplyAddress* inReply, const char* inCmdName, const char* inErrText, uint32 inValue);

// Hands a finished reply to the caller at once, from a copy in the world's
// real-time pool as every reply leaving the world; 19 when the pool has no room.
// A reply larger than the clients' transport carries throws (QX_CheckReplyReaches).
QXErr SendReplyPacket(World* inWorld, ReplyAddress* inReply, const char* inData, size_t inSize);

// The largest reply the clients' transport carries whole (one datagram), 0
// when only the reply builder limits it; the engine host sets it before the
// world runs, from the transport it answers on.
void QX_SetLargestReply(size_t inBytes);
// Whether a reply of inSize bytes reaches its client whole.
bool QX_ReplyReaches(size_t inSize);
// The room for one message of a reply split into several: its packet's
// inCapacity, or less where one datagram carries less.
size_t QX_ReplyRoom(size_t inCapacity);
// Throws a "buffer overflow" failure with the reason for a reply that would
// not: the dispatcher answers it as the command's "/fail" instead of the
// reply being lost on the way.
void QX_CheckReplyReaches(size_t inSize);

// --- Node references in arguments ---

// An id, or a path string followed by the id it starts from. Each stores the
// id it looks up in gMissingNodeID.
Node* Msg_GetNode(World* inWorld, qx_msg_iter& ioMsg);
Group* Msg_GetGroup(World* inWorld, qx_msg_iter& ioMsg); // null unless a group
Graph* Msg_GetGraph(World* inWorld, qx_msg_iter& ioMsg); // null unless a synth

// The answers to an add action that is none of the five, and to a node to be
// placed before or after the root group: "failed", and the detail that says
// why.
QXErr Cmd_RefuseAddAction(World* inWorld, int32 inAddAction);
QXErr Cmd_RefuseBesideRoot(World* inWorld, int32 inAddAction);

// True when inNode can be unlinked and placed right before or after inTarget:
// the target has a parent, is not the node itself, the node is not the root,
// and the move puts no group inside itself (refusals of that kind are logged
// once). Asked before the node is unlinked, so a refused node stays put.
bool Cmd_CanMoveBeside(Node* inNode, Node* inTarget);

enum AddAction { kAddToHead = 0, kAddToTail = 1, kAddBefore = 2, kAddAfter = 3, kAddReplace = 4 };

// Reads the target of a node-creating command for inAddAction: a group for
// head or tail (outGroup), a node for before, after or replace (outNode).
// inNotFoundErr is the code for a target node that does not exist, since the
// creating commands differ there. Fails for a root target that has no parent
// to place beside or cannot be replaced, and for an unknown add action.
QXErr Msg_GetAddTarget(World* inWorld, qx_msg_iter& ioMsg, int32 inAddAction, QXErr inNotFoundErr,
                       Group** outGroup, Node** outNode);

// --- Buffer numbers ---

// The buffer commands that write or allocate act only on a buffer that
// exists: a number outside the table (negative included) is answered with
// "/fail", the command, "Buffer number out of range" and the number, and
// nothing changes. Reads the number as the command's first argument; true
// when the command is refused.
bool Buffer_RefuseOutOfRange(World* inWorld, const char* inCmdName, int inSize, char* inData,
                             ReplyAddress* inReply);

// --- Clock reading for "/corvclock_get" ---

// One reading of the engine's shared clock state, each field loaded once.
struct CorvClockReading {
    double bpm;
    int32 isPlaying;
    double beatOriginNtp;
    double isPlayingAtNtp;
    uint32 flags;
};

enum CorvClockReadResult { kCorvClockRead_OK = 0, kCorvClockRead_NotPublished = 1, kCorvClockRead_NoState = 2 };

// Installed by the engine host, which owns the clock; null reads as "not
// published".
typedef int (*CorvClockReader)(CorvClockReading* outReading);
extern CorvClockReader gCorvClockReader;

// --- Handlers ---

#define QX_DECLARE_CMD(name) QXErr meth_##name(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)

QX_DECLARE_CMD(none);
QX_DECLARE_CMD(notify);
QX_DECLARE_CMD(status);
QX_DECLARE_CMD(quit);
QX_DECLARE_CMD(cmd);
QX_DECLARE_CMD(d_recv);
QX_DECLARE_CMD(d_load);
QX_DECLARE_CMD(d_loadDir);
QX_DECLARE_CMD(d_freeAll);
QX_DECLARE_CMD(s_new);
QX_DECLARE_CMD(n_trace);
QX_DECLARE_CMD(n_free);
QX_DECLARE_CMD(n_run);
QX_DECLARE_CMD(n_map);
QX_DECLARE_CMD(n_set);
QX_DECLARE_CMD(n_setn);
QX_DECLARE_CMD(n_fill);
QX_DECLARE_CMD(n_before);
QX_DECLARE_CMD(n_after);
QX_DECLARE_CMD(u_cmd);
QX_DECLARE_CMD(g_new);
QX_DECLARE_CMD(g_head);
QX_DECLARE_CMD(g_tail);
QX_DECLARE_CMD(g_freeAll);
QX_DECLARE_CMD(c_set);
QX_DECLARE_CMD(c_setn);
QX_DECLARE_CMD(c_fill);
QX_DECLARE_CMD(b_alloc);
QX_DECLARE_CMD(b_allocRead);
QX_DECLARE_CMD(b_read);
QX_DECLARE_CMD(b_write);
QX_DECLARE_CMD(b_free);
QX_DECLARE_CMD(b_close);
QX_DECLARE_CMD(b_zero);
QX_DECLARE_CMD(b_set);
QX_DECLARE_CMD(b_setn);
QX_DECLARE_CMD(b_fill);
QX_DECLARE_CMD(b_gen);
QX_DECLARE_CMD(dumpOSC);
QX_DECLARE_CMD(c_get);
QX_DECLARE_CMD(c_getn);
QX_DECLARE_CMD(b_get);
QX_DECLARE_CMD(b_getn);
QX_DECLARE_CMD(s_get);
QX_DECLARE_CMD(s_getn);
QX_DECLARE_CMD(n_query);
QX_DECLARE_CMD(b_query);
QX_DECLARE_CMD(n_mapn);
QX_DECLARE_CMD(s_noid);
QX_DECLARE_CMD(g_deepFree);
QX_DECLARE_CMD(clearSched);
QX_DECLARE_CMD(sync);
QX_DECLARE_CMD(d_free);
QX_DECLARE_CMD(b_allocReadChannel);
QX_DECLARE_CMD(b_readChannel);
QX_DECLARE_CMD(g_dumpTree);
QX_DECLARE_CMD(g_queryTree);
QX_DECLARE_CMD(error);
QX_DECLARE_CMD(s_newargs);
QX_DECLARE_CMD(n_mapa);
QX_DECLARE_CMD(n_mapan);
QX_DECLARE_CMD(n_order);
QX_DECLARE_CMD(p_new);
QX_DECLARE_CMD(version);
QX_DECLARE_CMD(rtMemoryStatus);
QX_DECLARE_CMD(b_allocPtr);
QX_DECLARE_CMD(corvclock_get);

#undef QX_DECLARE_CMD

// Shared body of "/s_new" (pairs of control settings) and "/s_newargs".
QXErr meth_s_do_new(World* inWorld, int inSize, char* inData, bool inArgType);
