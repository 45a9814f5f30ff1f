// Texts of the synthesis core's error codes.

#include "synth/server/QX_Errors.h"

#include <cstdio>

int32 gMissingNodeID = 0;

namespace qx_errors_file {
namespace {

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
    if (inErr < 0 || inErr >= kQXErr_NumErrors) {
        std::snprintf(outText, inTextSize, "%s", "unknown error");
        return;
    }
    const char* text = qx_errors_file::kErrorTexts[inErr];
    if (inErr >= kQXErr_NodeNotFound && inErr <= kQXErr_GroupNotFound)
        std::snprintf(outText, inTextSize, text, static_cast<int>(gMissingNodeID));
    else
        std::snprintf(outText, inTextSize, "%s", text);
}
