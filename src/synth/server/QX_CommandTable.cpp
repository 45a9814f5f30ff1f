// The command registry: names and numbers of every server command.

#include "synth/server/QX_Commands.h"

#include "synth/server/QX_ArgShapes.h"
#include "synth/server/QX_Errors.h"
#include "synth/server/QX_Library.h"
#include "synth/common/QX_Str.h"

#include <cstdio>
#include <cstring>

// Null until CreateCommandTable runs, so a lookup by name needs the library set-up done first.
HashTable<QX_LibCmd, Malloc>* gCmdLib = nullptr;
// Slots start null and hold pointers to entries that gCmdLib also holds. A number nobody
// registered stays null, so a reader must test the slot.
QX_LibCmd* gCmdArray[kNumCommandNumbers] = {};

// Until SetName succeeds the object is called "?", with a hash that matches.
QX_NamedObj::QX_NamedObj()
{
    std::memset(mName, 0, sizeof mName);
    mName[0] = '?';
    mHash = Hash(mName);
}

// Name and hash change together, or neither does when the name and its terminator do not fit.
void QX_NamedObj::SetName(const char* inName)
{
    if (std::strlen(inName) >= sizeof mName)
        return;
    // Clears the whole array first, so that no words of a longer former name remain behind the new
    // one.
    std::memset(mName, 0, sizeof mName);
    str4cpy(mName, inName);
    mHash = Hash(mName);
}

// The argument shape is looked up by the name exactly as passed, so the slashed and the plain
// entry of a command each do their own lookup.
QX_LibCmd::QX_LibCmd(const char* inName, QX_CommandFunc inFunc) : mFunc(inFunc), mShape(ArgShapes_For(inName))
{
    SetName(inName);
}

// Each registration calls this again; only the first call allocates, so entries already added are
// kept.
void CreateCommandTable()
{
    if (!gCmdLib)
        gCmdLib = new HashTable<QX_LibCmd, Malloc>(&gMalloc, 160, true);
}

namespace qx_command_table_file {
namespace {

// Adds one entry unless an entry of that name is present (the first
// registration wins); returns the entry that holds the name.
QX_LibCmd* AddCommand(const char* inName, QX_CommandFunc inFunc)
{
    // Same size as an entry's mName and zeroed, so the lookup key is laid out like a stored name.
    int32 key[kQXNameLen] = {};
    // The same limit as in SetName. Without this test an overlong name would be ignored there and
    // the entry would be filed under "?".
    if (std::strlen(inName) >= sizeof key)
        return nullptr;
    str4cpy(key, inName);
    // The existing entry keeps its own handler; inFunc is dropped.
    if (QX_LibCmd* existing = gCmdLib->Get(key))
        return existing;
    QX_LibCmd* cmd = new QX_LibCmd(inName, inFunc);
    // An entry the table did not take has no other owner, so it is deleted here.
    if (!gCmdLib->Add(cmd)) {
        delete cmd;
        return nullptr;
    }
    return cmd;
}

} // namespace
} // namespace qx_command_table_file

// Makes two separate entries per command: "c_set" with number 25 yields "/c_set" and "c_set", and
// gCmdArray[25] points to the slashed one.
QXErr NewCommand(const char* inName, uint32 inNumber, QX_CommandFunc inFunc)
{
    CreateCommandTable();
    char slashed[256];
    std::snprintf(slashed, sizeof slashed, "/%s", inName);
    QX_LibCmd* withSlash = qx_command_table_file::AddCommand(slashed, inFunc);
    qx_command_table_file::AddCommand(inName, inFunc);
    // A number of 68 or more leaves the command reachable by name only. The slot takes whatever
    // AddCommand returned: an earlier entry if the name was already present, or null if it was
    // refused.
    if (inNumber < static_cast<uint32>(kNumCommandNumbers))
        gCmdArray[inNumber] = withSlash;
    return kQXErr_None;
}

// Numbers are independent of the position in this list. Moving a line changes nothing for clients,
// but reusing a number would overwrite the slot of the earlier command.
void initMiscCommands()
{
    // Registration order is the table's own; the numbers are the wire form.
    NewCommand("none", 0, meth_none);
    NewCommand("notify", 1, meth_notify);
    NewCommand("status", 2, meth_status);
    NewCommand("quit", 3, meth_quit);
    NewCommand("clearSched", 51, meth_clearSched);
    NewCommand("version", 64, meth_version);
    NewCommand("rtMemoryStatus", 65, meth_rtMemoryStatus);
    // 67 is the last slot of the array; a command numbered higher needs kNumCommandNumbers raised
    // too.
    NewCommand("corvclock_get", 67, meth_corvclock_get);

    NewCommand("d_recv", 5, meth_d_recv);
    NewCommand("d_load", 6, meth_d_load);
    NewCommand("d_loadDir", 7, meth_d_loadDir);
    NewCommand("d_freeAll", 8, meth_d_freeAll);
    NewCommand("d_free", 53, meth_d_free);

    NewCommand("s_new", 9, meth_s_new);
    NewCommand("s_newargs", 59, meth_s_newargs);

    NewCommand("n_trace", 10, meth_n_trace);
    NewCommand("n_free", 11, meth_n_free);
    NewCommand("n_run", 12, meth_n_run);

    NewCommand("u_cmd", 20, meth_u_cmd);
    NewCommand("cmd", 4, meth_cmd);

    // No call here uses number 13, so this list leaves that slot null.
    NewCommand("n_map", 14, meth_n_map);
    NewCommand("n_mapn", 48, meth_n_mapn);
    NewCommand("n_mapa", 60, meth_n_mapa);
    NewCommand("n_mapan", 61, meth_n_mapan);
    NewCommand("n_set", 15, meth_n_set);
    NewCommand("n_setn", 16, meth_n_setn);
    NewCommand("n_fill", 17, meth_n_fill);

    NewCommand("n_before", 18, meth_n_before);
    NewCommand("n_after", 19, meth_n_after);
    NewCommand("n_order", 62, meth_n_order);

    NewCommand("g_new", 21, meth_g_new);
    NewCommand("g_head", 22, meth_g_head);
    NewCommand("g_tail", 23, meth_g_tail);
    NewCommand("g_freeAll", 24, meth_g_freeAll);
    NewCommand("g_deepFree", 50, meth_g_deepFree);

    NewCommand("p_new", 63, meth_p_new);

    NewCommand("b_alloc", 28, meth_b_alloc);
    NewCommand("b_allocRead", 29, meth_b_allocRead);
    NewCommand("b_allocReadChannel", 54, meth_b_allocReadChannel);
    NewCommand("b_read", 30, meth_b_read);
    NewCommand("b_readChannel", 55, meth_b_readChannel);
    NewCommand("b_write", 31, meth_b_write);

    NewCommand("b_free", 32, meth_b_free);
    NewCommand("b_close", 33, meth_b_close);

    NewCommand("b_zero", 34, meth_b_zero);
    NewCommand("b_set", 35, meth_b_set);
    NewCommand("b_setn", 36, meth_b_setn);
    NewCommand("b_fill", 37, meth_b_fill);
    NewCommand("b_gen", 38, meth_b_gen);
    NewCommand("b_allocPtr", 66, meth_b_allocPtr);

    NewCommand("c_set", 25, meth_c_set);
    NewCommand("c_setn", 26, meth_c_setn);
    NewCommand("c_fill", 27, meth_c_fill);

    NewCommand("dumpOSC", 39, meth_dumpOSC);

    NewCommand("c_get", 40, meth_c_get);
    NewCommand("c_getn", 41, meth_c_getn);
    NewCommand("b_get", 42, meth_b_get);
    NewCommand("b_getn", 43, meth_b_getn);
    NewCommand("s_get", 44, meth_s_get);
    NewCommand("s_getn", 45, meth_s_getn);

    NewCommand("n_query", 46, meth_n_query);
    NewCommand("b_query", 47, meth_b_query);

    NewCommand("s_noid", 49, meth_s_noid);
    NewCommand("sync", 52, meth_sync);
    NewCommand("g_dumpTree", 56, meth_g_dumpTree);
    NewCommand("g_queryTree", 57, meth_g_queryTree);

    NewCommand("error", 58, meth_error);
}

namespace qx_command_table_file {
namespace {

// The library set-up calls these through its hook record; installing them
// here keeps the set-up free of a link dependency on the command set.
struct CommandHookInstaller {
    // Runs during static initialisation and stores only the two function pointers; no command is
    // registered until the set-up calls them.
    CommandHookInstaller()
    {
        gLibraryCommandHooks.mCreateTable = &CreateCommandTable;
        gLibraryCommandHooks.mRegisterCommands = &initMiscCommands;
    }
};
// Nothing refers to this object by name; it exists for its constructor's effect, and without it
// the two hooks would not be installed here.
const CommandHookInstaller gCommandHookInstaller;

} // namespace
} // namespace qx_command_table_file
