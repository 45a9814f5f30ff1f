// Refusal of buffer numbers outside the table, shared by every buffer
// command that writes or allocates: acting on buffer 0 instead would
// overwrite a buffer the client never named and report success.

#include "synth/server/QX_Commands.h"
#include "synth/server/QX_MsgIter.h"
#include "QX_World.h"

bool Buffer_RefuseOutOfRange(World* inWorld, const char* inCmdName, int inSize, char* inData,
                             ReplyAddress* inReply)
{
    qx_msg_iter msg(inSize, inData);
    const int32 number = msg.geti();
    if (static_cast<uint32>(number) < inWorld->mNumSndBufs)
        return false;
    SendFailureWithIntValue(inReply, inCmdName, "Buffer number out of range", static_cast<uint32>(number));
    return true;
}
