// Commands whose handlers are not built yet: the staged commands and the
// buffer commands. Each keeps its name and number in the table and answers
// through the dispatcher's failure path, so a client hears "/fail" with
// "not yet available" instead of "Command not found". A handler that arrives
// replaces its placeholder here.

#include "QX_Commands.h"

#include <stdexcept>

namespace {

[[noreturn]] void NotYetAvailable()
{
    throw std::runtime_error("not yet available");
}

} // namespace

#define QX_PENDING_CMD(name) \
    QXErr meth_##name(World*, int, char*, ReplyAddress*) { NotYetAvailable(); }

QX_PENDING_CMD(notify)
QX_PENDING_CMD(status)
QX_PENDING_CMD(quit)
QX_PENDING_CMD(sync)
QX_PENDING_CMD(rtMemoryStatus)
QX_PENDING_CMD(d_recv)
QX_PENDING_CMD(d_load)
QX_PENDING_CMD(d_loadDir)
QX_PENDING_CMD(b_alloc)
QX_PENDING_CMD(b_allocRead)
QX_PENDING_CMD(b_allocReadChannel)
QX_PENDING_CMD(b_read)
QX_PENDING_CMD(b_readChannel)
QX_PENDING_CMD(b_write)
QX_PENDING_CMD(b_free)
QX_PENDING_CMD(b_close)
QX_PENDING_CMD(b_zero)
QX_PENDING_CMD(b_gen)
QX_PENDING_CMD(b_set)
QX_PENDING_CMD(b_setn)
QX_PENDING_CMD(b_fill)
QX_PENDING_CMD(b_get)
QX_PENDING_CMD(b_getn)
QX_PENDING_CMD(b_query)
QX_PENDING_CMD(b_allocPtr)

#undef QX_PENDING_CMD
