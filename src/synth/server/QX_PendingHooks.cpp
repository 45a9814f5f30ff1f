// Placeholders for interface-table entries whose real bodies are not built
// yet. Each refuses its work without touching the caller's data, so a unit
// that reaches one fails the way it would on a refusal by the real code.

#include "QX_PendingHooks.h"

#include "QX_Errors.h"
#include "QX_Unit.h"

namespace {

// The caller hands over its command data; refusing must still release it.
QXErr refuse(World* inWorld, void* inCmdData, AsyncFreeFn inCleanup)
{
    if (inCleanup && inCmdData)
        inCleanup(inWorld, inCmdData);
    return kQXErr_Failed;
}

} // namespace

QXErr PerformAsynchronousCommand(World* inWorld, void*, const char*, void* cmdData, AsyncStageFn, AsyncStageFn,
                                 AsyncStageFn, AsyncFreeFn cleanup, int, const void*)
{
    return refuse(inWorld, cmdData, cleanup);
}

QXErr PerformAsynchronousCommandEx(World* inWorld, void*, const char*, void* cmdData, AsyncStageFnEx,
                                   AsyncStageFnEx, AsyncStageFnEx, AsyncFreeFn cleanup, int, const void*)
{
    return refuse(inWorld, cmdData, cleanup);
}

QXErr PerformAsyncUnitCommand(Unit* inUnit, void*, const char*, void* cmdData, AsyncUnitStageFn, AsyncUnitStageFn,
                              AsyncUnitStageFn, AsyncFreeFn cleanup, int, const void*)
{
    return refuse(inUnit ? inUnit->mWorld : nullptr, cmdData, cleanup);
}

int sndfileFormatInfoFromStrings(SF_INFO*, const char*, const char*)
{
    return kQXErr_UnsupportedHeaderFormat;
}

qxfft* qxfft_create(size_t, size_t, int, float*, float*, int, QXFFT_Allocator&)
{
    return nullptr;
}

void qxfft_dofft(qxfft*) {}
void qxfft_doifft(qxfft*) {}
void qxfft_destroy(qxfft*, QXFFT_Allocator&) {}
