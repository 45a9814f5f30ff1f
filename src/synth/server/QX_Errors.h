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

// Writes the text of a code (codes 2 to 4 formatted with gMissingNodeID) into
// outText, cut to inTextSize bytes including the terminator.
void QX_ErrorString(QXErr inErr, char* outText, size_t inTextSize);
