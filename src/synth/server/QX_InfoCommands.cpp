// Server information and settings: version and clock queries, the message
// dump and failure-reporting switches, the unit and plug-in command
// forwarders, and removal of synth definitions.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_Errors.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_MsgIter.h"
#include "synth/server/QX_Packet.h"
#include "synth/server/QX_UnitDef.h"
#include "synth/server/QX_WorldImpl.h"

#ifndef CORV_GIT_REV
// Stands in only when the build defines no revision of its own; meth_version sends it as the last
// string of its reply.
#define CORV_GIT_REV "0000000"
#endif

// While this is null, meth_corvclock_get answers exactly as if the reader had reported that no
// clock is published.
CorvClockReader gCorvClockReader = nullptr;

QXErr meth_none(World*, int, char*, ReplyAddress*)
{
    return kQXErr_None;
}

// Timed messages wait in the engine host's scheduler, which this does not reach.
QXErr meth_clearSched(World*, int, char*, ReplyAddress*)
{
    return kQXErr_None;
}

QXErr meth_u_cmd(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return Unit_DoCmd(inWorld, inSize, inData, inReply);
}

QXErr meth_cmd(World* inWorld, int inSize, char* inData, ReplyAddress* inReply)
{
    return PlugIn_DoCmd(inWorld, inSize, inData, inReply);
}

QXErr meth_dumpOSC(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    inWorld->mDumpOSC = msg.geti(0);
    return kQXErr_None;
}

// Values 1 and 0 set the lasting switch, while -1 and -2 step a separate counter up and down, so a
// -1 followed by a -2 leaves the counter where it was. Any other value changes nothing and still
// succeeds.
QXErr meth_error(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    switch (msg.geti(0)) {
    case 1: inWorld->mErrorNotification = 1; break;
    case 0: inWorld->mErrorNotification = 0; break;
    case -1: ++inWorld->mLocalErrorNotification; break;
    case -2: --inWorld->mLocalErrorNotification; break;
    default: break;
    }
    return kQXErr_None;
}

QXErr meth_d_free(World* inWorld, int inSize, char* inData, ReplyAddress*)
{
    qx_msg_iter msg(inSize, inData);
    while (msg.remain()) {
        // The type is checked only when the message carries tags; without them the argument is
        // read as a string straight away.
        if (msg.tags && msg.nextTag() != 's')
            return kQXErr_SynthDefNotFound;
        const int32* name = msg.gets4();
        if (!name)
            return kQXErr_SynthDefNotFound;
        // Names are removed one by one as they are read, so if the third of three fails, the first
        // two stay removed.
        const QXErr err = GraphDef_Remove(inWorld, name);
        if (err != kQXErr_None)
            return err;
    }
    return kQXErr_None;
}

QXErr meth_d_freeAll(World* inWorld, int, char*, ReplyAddress*)
{
    World_FreeAllGraphDefs(inWorld);
    return kQXErr_None;
}

QXErr meth_version(World* inWorld, int, char*, ReplyAddress* inReply)
{
    small_qxpacket packet;
    packet.adds("/version.reply");
    // Counts the comma and the six tags added below (s, i, i, s, s, s); adding a field means
    // raising this too.
    packet.maketags(7);
    packet.addtag('s');
    packet.adds("qxsynth");
    packet.addtag('i');
    packet.addi(3);
    packet.addtag('i');
    packet.addi(14);
    packet.addtag('s');
    packet.adds(".1");
    packet.addtag('s');
    packet.adds("Version-3.14.1");
    packet.addtag('s');
    packet.adds(CORV_GIT_REV);
    return SendReplyPacket(inWorld, inReply, packet.data(), packet.size());
}

QXErr meth_corvclock_get(World* inWorld, int, char*, ReplyAddress* inReply)
{
    // Zeroed first, so no field is indeterminate when the reader is called.
    CorvClockReading reading{};
    const int result = gCorvClockReader ? gCorvClockReader(&reading) : kCorvClockRead_NotPublished;
    // Both failure branches send their own explanation to the caller before returning the error,
    // and no reply packet is built.
    if (result == kCorvClockRead_NotPublished) {
        SendFailure(inReply, "/corvclock_get", "active CorvClock not published yet");
        return kQXErr_Failed;
    }
    if (result != kCorvClockRead_OK) {
        SendFailure(inReply, "/corvclock_get", "CorvClockState not initialised");
        return kQXErr_Failed;
    }

    small_qxpacket packet;
    packet.adds("/corvclock_get.reply");
    // Again the comma plus six tags, here d, i, d, d, i, i.
    packet.maketags(7);
    packet.addtag('d');
    packet.addd(reading.bpm);
    packet.addtag('i');
    packet.addi(reading.isPlaying ? 1 : 0);
    packet.addtag('d');
    packet.addd(reading.beatOriginNtp);
    packet.addtag('d');
    packet.addd(reading.isPlayingAtNtp);
    packet.addtag('i');
    packet.addi(static_cast<int32>(reading.flags));
    packet.addtag('i');
    // The last field is a constant zero, not taken from the reading.
    packet.addi(0);
    return SendReplyPacket(inWorld, inReply, packet.data(), packet.size());
}
