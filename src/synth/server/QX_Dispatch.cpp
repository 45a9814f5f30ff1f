// Message and bundle dispatch into the command registry, and the rules that
// turn a handler's failure into a "/fail" reply.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_ArgShapes.h"
#include "synth/server/QX_BackgroundStages.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/common/LogText.h"
#include "synth/common/QX_OSCUtil.h"
#include "QX_World.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace qx_dispatch_file {
namespace {

bool FailuresReported(const World* inWorld)
{
    return inWorld->mLocalErrorNotification <= 0 && inWorld->mErrorNotification != 0;
}

void WalkBundle(World* inWorld, const char* inData, int32 inSize, ReplyAddress* inReply);

} // namespace
} // namespace qx_dispatch_file

QXErr QX_LibCmd::Perform(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    QXErr err;
    // Kept for the failure replies of a stage that runs after this returns.
    const char* outerName = BackgroundStages_CommandName();
    BackgroundStages_SetCommandName(Name());
    struct Restore {
        const char* name;
        ~Restore() { BackgroundStages_SetCommandName(name); }
    } restore{outerName};
    // A detail left by a completion message this command ran is that
    // message's, not this command's.
    QX_ClearFailDetail(inWorld);
    struct ClearDetail {
        World* world;
        ~ClearDetail() { QX_ClearFailDetail(world); }
    } clearDetail{inWorld};
    try {
        err = ArgShapes_Check(inWorld, mShape, inSize, inData, inWorld->hw->mFailDetail, kQXFailDetailSize);
        inWorld->hw->mFailDetailCode = err;
        if (err == kQXErr_None)
            err = (mFunc)(inWorld, inSize, inData, inReply);
    } catch (int code) {
        qx_log("ERROR: %s threw int exception: %d", Name(), code);
        err = code;
    } catch (const std::exception& e) {
        qx_log("ERROR: %s threw std::exception: %s", Name(), LogShown(e.what()).c_str());
        if (qx_dispatch_file::FailuresReported(inWorld)) {
            SendFailure(inReply, Name(), e.what());
            qx_log("FAILURE IN SERVER %s %s", Name(), LogShown(e.what()).c_str());
        }
        return kQXErr_Failed;
    } catch (...) {
        err = kQXErr_Failed;
    }

    if (err == kQXErr_None)
        return kQXErr_None;
    if (!qx_dispatch_file::FailuresReported(inWorld))
        return err;

    // The code's words stay first, as clients match on them; what was wrong
    // follows. The detail's client text is escaped already, so the line
    // below cannot be forged through it.
    char text[kQXFailTextSize];
    QX_ErrorString(err, text, kQXErrorTextSize);
    if (const char* detail = QX_FailDetail(inWorld, err); *detail) {
        const size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, ": %s", detail);
    }
    SendFailure(inReply, Name(), text);
    if (err == kQXErr_NodeNotFound && std::strcmp(Name(), "/n_free") == 0)
        qx_log("/n_free: %s - nothing to free", text);
    else
        qx_log("WARNING: %s failed - %s", Name(), text);
    return err;
}

int PerformOSCMessage(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    if (!inWorld) {
        qx_log("ERROR: PerformOSCMessage called with null World");
        return kQXErr_Failed;
    }
    if (!inData) {
        qx_log("ERROR: PerformOSCMessage called with null data");
        return kQXErr_Failed;
    }
    if (inSize < 1 || inSize > kMaxOSCPacketSize) {
        qx_log("ERROR: PerformOSCMessage invalid size: %d", inSize);
        return kQXErr_Failed;
    }
    if (!gCmdLib) {
        qx_log("ERROR: gCmdLib not initialized");
        return kQXErr_Failed;
    }

    // Behind a command still being prepared, a message waits its turn.
    if (BackgroundStages_Hold(inWorld, inSize, inData, inReply))
        return kQXErr_None;

    if (inWorld->mDumpOSC)
        dumpOSCtoDebug(inWorld->mDumpOSC, inSize, inData, "dumpOSC: ");

    QX_LibCmd* cmd = nullptr;
    int32 skip = 0;
    if (!OSC_IsNumberAddress(inData)) {
        const size_t len = OSC_PaddedStrLen(inData, inData + inSize);
        if (len == 0) {
            qx_log("ERROR: Invalid command name length: %d (data size: %d)", 0, inSize);
            return kQXErr_Failed;
        }
        // Copied into whole words: the message may sit at any alignment, and
        // an address longer than any registered name cannot match.
        int32 key[kQXNameLen];
        if (len <= sizeof key) {
            std::memcpy(key, inData, len);
            cmd = gCmdLib->Get(key);
        }
        skip = static_cast<int32>(len);
    } else {
        if (inSize < 4) {
            qx_log("ERROR: Integer command too short: %d bytes", inSize);
            return kQXErr_Failed;
        }
        const int number = static_cast<signed char>(inData[3]);
        if (number >= 0 && number < kNumCommandNumbers)
            cmd = gCmdArray[number];
        skip = 4;
    }

    if (!cmd) {
        dumpOSCtoDebug(1, inSize, inData, "Command not found: ");
        return kQXErr_NoSuchCommand;
    }
    return cmd->Perform(inWorld, inSize - skip, inData + skip, inReply);
}

namespace qx_dispatch_file {
namespace {

// Checks the bundle's frame at every depth without running anything, logging
// the first fault; a bundle that fails runs no element at all, so none runs
// half. Messages are judged by the dispatcher as each one runs.
bool BundleHoldsTogether(const char* inData, int32 inSize, int inDepth)
{
    if (inDepth > kMaxBundleDepth) {
        qx_log("ERROR: Bundle nesting too deep (%d > %d), skipping", inDepth, kMaxBundleDepth);
        return false;
    }
    if (inSize < 16) {
        qx_log("ERROR: Bundle too small: %d bytes (min 16)", inSize);
        return false;
    }
    if (inSize > kMaxOSCPacketSize) {
        qx_log("ERROR: Bundle too large: %d bytes", inSize);
        return false;
    }
    int32 pos = 16;
    int count = 0;
    while (pos < inSize) {
        const long avail = inSize - pos;
        if (avail < 4) {
            qx_log("ERROR: Bundle truncated at message %d (need 4 bytes, have %ld)", count, avail);
            return false;
        }
        const int32 msgSize = OSC_ReadInt32(inData + pos);
        if (msgSize <= 0) {
            qx_log("ERROR: Invalid message size %d at message %d", msgSize, count);
            return false;
        }
        if (msgSize > kMaxOSCPacketSize) {
            qx_log("ERROR: Message %d too large: %d bytes", count, msgSize);
            return false;
        }
        if (msgSize > avail - 4) {
            qx_log("ERROR: Message %d overflows bundle (size=%d, avail=%ld)", count, msgSize, avail - 4);
            return false;
        }
        const char* element = inData + pos + 4;
        if (OSC_IsBundle(element, static_cast<size_t>(msgSize))
            && !BundleHoldsTogether(element, msgSize, inDepth + 1))
            return false;
        ++count;
        pos += 4 + msgSize;
    }
    return true;
}

// Runs every element of a bundle that BundleHoldsTogether passed.
void RunBundle(World* inWorld, const char* inData, int32 inSize, ReplyAddress* inReply)
{
    for (int32 pos = 16; pos < inSize;) {
        const int32 msgSize = OSC_ReadInt32(inData + pos);
        char* element = const_cast<char*>(inData + pos + 4);
        if (OSC_IsBundle(element, static_cast<size_t>(msgSize))) {
            ReplyAddress reply = *inReply;
            RunBundle(inWorld, element, msgSize, &reply);
        } else {
            PerformOSCMessage(inWorld, msgSize, element, inReply);
        }
        pos += 4 + msgSize;
    }
    inWorld->mLocalErrorNotification = 0;
}

void WalkBundle(World* inWorld, const char* inData, int32 inSize, ReplyAddress* inReply)
{
    if (BundleHoldsTogether(inData, inSize, 0)) {
        RunBundle(inWorld, inData, inSize, inReply);
        return;
    }
    // A bundle refused for its size alone was never walked.
    if (inSize >= 16 && inSize <= kMaxOSCPacketSize)
        inWorld->mLocalErrorNotification = 0;
}

} // namespace
} // namespace qx_dispatch_file

void PerformOSCBundle(World* inWorld, OSC_Packet* inPacket)
{
    if (!inWorld) {
        qx_log("ERROR: PerformOSCBundle called with null World");
        return;
    }
    if (!inPacket || !inPacket->mData) {
        qx_log("ERROR: PerformOSCBundle called with null packet/data");
        return;
    }
    qx_dispatch_file::WalkBundle(inWorld, inPacket->mData, inPacket->mSize, &inPacket->mReplyAddr);
}

PacketStatus PerformCompletionMsg(World* inWorld, const OSC_Packet& inPacket)
{
    if (!inPacket.mData || inPacket.mSize < 1) {
        qx_log("PerformCompletionMsg: empty completion message");
        return PacketPerformed;
    }
    ReplyAddress reply = inPacket.mReplyAddr;
    if (inPacket.mSize > 15 && std::memcmp(inPacket.mData, "#bun", 4) == 0)
        qx_dispatch_file::WalkBundle(inWorld, inPacket.mData, inPacket.mSize, &reply);
    else
        PerformOSCMessage(inWorld, inPacket.mSize, inPacket.mData, &reply);
    return PacketPerformed;
}
