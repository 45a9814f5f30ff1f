// Texts of the synthesis core's error codes.

#include "synth/server/QX_Errors.h"

#include "synth/server/QX_HiddenWorld.h"
#include "QX_World.h"

#include <cstdarg>
#include <cstdio>

// One value for the whole process, not one per World, so a text that quotes it has to be formatted
// before another lookup overwrites it.
int32 gMissingNodeID = 0;

namespace qx_errors_file {
namespace {

// Indexed by the code itself, so the order must follow the enum.
const char* const kErrorTexts[kQXErr_NumErrors] = {
    "none",
    "failed",
    "Node %i not found",
    "target Node %i not found",
    "Group %i not found",
    "SynthDef not found",
    "no such command",
    "wrong argument type",
    "index out of range",
    "access denied",
    "no reply port",
    "invalid control index",
    "already logged in",
    "not logged in",
    "too many users",
    "too many nodes",
    "duplicate node ID",
    "negative node IDs are reserved",
    "can't replace group 0",
    "out of real time memory",
    "unsupported header format",
    "unsupported sample format",
    "buf gen routine not found",
};

} // namespace
} // namespace qx_errors_file

void QX_ErrorString(QXErr inErr, char* outText, size_t inTextSize)
{
    if (!outText || inTextSize == 0)
        return;
    // A handler may throw any int and the dispatcher passes it on as a code, so the range is
    // checked before the table is indexed.
    if (inErr < 0 || inErr >= kQXErr_NumErrors) {
        std::snprintf(outText, inTextSize, "%s", "unknown error");
        return;
    }
    const char* text = qx_errors_file::kErrorTexts[inErr];
    // Only these texts serve as format strings: code 2 with a missing id of 1000 gives "Node 1000
    // not found".
    if (inErr >= kQXErr_NodeNotFound && inErr <= kQXErr_GroupNotFound)
        std::snprintf(outText, inTextSize, text, static_cast<int>(gMissingNodeID));
    else
        std::snprintf(outText, inTextSize, "%s", text);
}

void QX_SetFailDetail(World* inWorld, QXErr inErr, const char* inFmt, ...)
{
    if (!inWorld || !inWorld->hw)
        return;
    va_list args;
    va_start(args, inFmt);
    // Replaces any earlier detail; one too long for the array is cut, still terminated.
    std::vsnprintf(inWorld->hw->mFailDetail, sizeof inWorld->hw->mFailDetail, inFmt, args);
    va_end(args);
    inWorld->hw->mFailDetailCode = inErr;
}

QXErr QX_RefuseShortRun(World* inWorld, int32 inArgument, const char* inOf, int64 inCount, int64 inGiven)
{
    char followed[64];
    if (inGiven == 0)
        std::snprintf(followed, sizeof followed, "no value follows it; nothing was set");
    else if (inGiven == 1)
        std::snprintf(followed, sizeof followed, "1 value follows it; that one was set");
    else
        std::snprintf(followed, sizeof followed, "%lld values follow it; those were set",
                      static_cast<long long>(inGiven));
    // Argument 2, " from bus 5", count 4 and 2 given read "argument 2 (count from bus 5) is 4, and
    // 2 values follow it; those were set". The code set here must equal the one returned, or
    // QX_FailDetail finds no match.
    QX_SetFailDetail(inWorld, kQXErr_Failed, "argument %d (count%s) is %lld, and %s", static_cast<int>(inArgument),
                     inOf, static_cast<long long>(inCount), followed);
    return kQXErr_Failed;
}

void QX_ClearFailDetail(World* inWorld)
{
    if (inWorld && inWorld->hw) {
        inWorld->hw->mFailDetail[0] = 0;
        inWorld->hw->mFailDetailCode = kQXErr_None;
    }
}

const char* QX_FailDetail(const World* inWorld, QXErr inErr)
{
    // A detail set for code 7 gives "" when code 8 is asked for.
    if (!inWorld || !inWorld->hw || inErr == kQXErr_None || inWorld->hw->mFailDetailCode != inErr)
        return "";
    return inWorld->hw->mFailDetail;
}
