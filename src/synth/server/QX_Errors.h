#pragma once

#include "QX_Types.h"

#include <cstddef>

enum {
    kQXErr_None = 0,
    kQXErr_Failed = 1,
    kQXErr_NodeNotFound = 2,
    kQXErr_TargetNodeNotFound = 3,
    kQXErr_GroupNotFound = 4,
    kQXErr_SynthDefNotFound = 5,
    kQXErr_NoSuchCommand = 6,
    kQXErr_WrongArgType = 7,
    kQXErr_IndexOutOfRange = 8,
    kQXErr_AccessDenied = 9,
    kQXErr_NoReplyPort = 10,
    kQXErr_InvalidControlIndex = 11,
    kQXErr_AlreadyLoggedIn = 12,
    kQXErr_NotLoggedIn = 13,
    kQXErr_TooManyUsers = 14,
    kQXErr_TooManyNodes = 15,
    kQXErr_DuplicateNodeID = 16,
    kQXErr_ReservedNodeID = 17,
    kQXErr_ReplaceRootGroup = 18,
    kQXErr_OutOfRealTimeMemory = 19,
    kQXErr_UnsupportedHeaderFormat = 20,
    kQXErr_UnsupportedSampleFormat = 21,
    kQXErr_BufGenNotFound = 22,
    kQXErr_NumErrors = 23
};

// The node id the last node lookup of the running command asked for; quoted
// by the texts of codes 2 to 4.
extern int32 gMissingNodeID;

// Room that always holds any error text, the formatted ones included.
inline constexpr size_t kQXErrorTextSize = 64;

// Room for the words that say what was wrong, and for a code's text with them.
inline constexpr size_t kQXFailDetailSize = 256;
inline constexpr size_t kQXFailTextSize = kQXErrorTextSize + 2 + kQXFailDetailSize;

struct World;

// What a synchronous handler found wrong (the argument, the value, the
// limit), said after the text of the code it returns in the command's
// "/fail" as "<text>: <detail>". The detail is tied to that code, so that
// one left by a step that failed and was passed over is not said of a later
// failure of another kind. The dispatcher clears it around every command;
// stages that run on the world's worker never set it. Client text in it
// must be escaped with log_escape first, since the log line carries it as
// it is.
void QX_SetFailDetail(World* inWorld, QXErr inErr, const char* inFmt, ...) __attribute__((format(printf, 3, 4)));
void QX_ClearFailDetail(World* inWorld);
// The detail set for this code, or "".
const char* QX_FailDetail(const World* inWorld, QXErr inErr);

// A counted run ("/n_setn", "/c_setn", "/b_setn") whose values end before its
// count: the values that came were set, and the "/fail" says the count's
// argument (1 the first), what it counts (" for freq", " from bus 5") and how
// many values followed it. Returns the code to answer.
QXErr QX_RefuseShortRun(World* inWorld, int32 inArgument, const char* inOf, int64 inCount, int64 inGiven);

// Writes the text of a code (codes 2 to 4 formatted with gMissingNodeID) into
// outText, cut to inTextSize bytes including the terminator.
void QX_ErrorString(QXErr inErr, char* outText, size_t inTextSize);
