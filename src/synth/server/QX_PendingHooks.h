#pragma once

// Entry points of the interface table whose real bodies belong to code not
// built yet (staged commands, sound-file formats). The
// placeholders in QX_PendingHooks.cpp keep the table complete until then and
// must be deleted when the real functions arrive.

#include "QX_InterfaceTable.h"
#include "QX_Types.h"

#include <cstddef>

QXErr PerformAsynchronousCommand(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                 AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                 AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
QXErr PerformAsynchronousCommandEx(World* inWorld, void* replyAddr, const char* cmdName, void* cmdData,
                                   AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                   AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);
QXErr PerformAsyncUnitCommand(Unit* inUnit, void* replyAddr, const char* cmdName, void* cmdData,
                              AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                              AsyncFreeFn cleanup, int completionMsgSize, const void* completionMsgData);

int sndfileFormatInfoFromStrings(SF_INFO* info, const char* inHeaderFormatString, const char* inSampleFormatString);
// The libsndfile code of one name (the default for none), 0 for a name
// outside its table.
int headerFormatFromString(const char* inName);
int sampleFormatFromString(const char* inName);
