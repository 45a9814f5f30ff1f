// The world's definition and node tables and the process-wide registries of
// unit kinds, buffer-fill routines and plug-in commands.

#include "synth/server/QX_WorldImpl.h"

#include "synth/common/LogText.h"
#include "synth/common/AllocPool.h"
#include "synth/server/QX_GraphDef.h"
#include "synth/server/QX_Group.h"
#include "synth/common/QX_HashTable.h"
#include "synth/server/QX_HiddenWorld.h"
#include "synth/server/QX_Log.h"
#include "synth/server/QX_UnitDef.h"

// Keeps definitions and nodes in tables reached through each world's hw, and unit kinds, fill
// routines and plug-in commands in three tables shared by the process. The shared pointers start
// null; until they are set, lookups return null and adds return false. A definition enters and
// leaves its table together with its variants, each an entry of its own. The graph and group
// lookups go through the plain node lookup and then check the kind.
HashTable<UnitDef, Malloc>* gUnitDefLib = nullptr;
HashTable<BufGen, Malloc>* gBufGenLib = nullptr;
HashTable<PlugInCmd, Malloc>* gPlugInCmds = nullptr;

namespace qx_registries_file {
namespace {

// A refused definition is only logged; the caller is not told, and World_AddGraphDef goes on with
// the remaining variants.
void addOneGraphDef(GrafDefTable* inTable, GraphDef* inDef)
{
    if (!inTable->Add(inDef))
        qx_log("ERROR: Could not add SynthDef %s.\nTry adjusting the -d cmdline flag.\n",
               LogShown(reinterpret_cast<const char*>(inDef->mNodeDef.mName)).c_str());
}

// A parent's mOriginal is null or points to itself; only a variant points to another definition.
bool isVariant(const GraphDef* inDef)
{
    return inDef->mOriginal && inDef->mOriginal != inDef;
}

} // namespace
} // namespace qx_registries_file

void World_AddGraphDef(World* inWorld, GraphDef* inDef)
{
    GrafDefTable* table = inWorld->hw->mGraphDefLib;
    qx_registries_file::addOneGraphDef(table, inDef);
    for (uint32 i = 0; i < inDef->mNumVariants; ++i)
        qx_registries_file::addOneGraphDef(table, &inDef->mVariants[i]);
}

void World_RemoveGraphDef(World* inWorld, GraphDef* inDef)
{
    GrafDefTable* table = inWorld->hw->mGraphDefLib;
    // Only table entries go here: no count changes and nothing is freed. The variants' entries
    // point into the parent's own array, so they must leave the table before the parent is
    // released.
    for (uint32 i = 0; i < inDef->mNumVariants; ++i)
        table->Remove(&inDef->mVariants[i]);
    table->Remove(inDef);
}

GraphDef* World_GetGraphDef(World* inWorld, const int32* inKey)
{
    return inWorld->hw->mGraphDefLib->Get(inKey);
}

void World_FreeAllGraphDefs(World* inWorld)
{
    GrafDefTable* table = inWorld->hw->mGraphDefLib;
    // Definitions in the table are off every load list, so mNext is free to
    // chain them here. Nothing is released until the table is empty: a
    // parent's release frees its variants, which the table still lists.
    GraphDef* chain = nullptr;
    for (int32 i = 0; i < table->mTableSize; ++i) {
        GraphDef* def = table->mItems[i];
        if (def && !qx_registries_file::isVariant(def)) {
            def->mNext = chain;
            chain = def;
        }
    }
    table->MakeEmpty();
    while (chain) {
        GraphDef* def = chain;
        chain = def->mNext;
        def->mNext = nullptr;
        // The table gives up one reference: a count of 1 drops to 0 and the definition is freed,
        // while 3 drops to 2 and it lives on outside the table.
        if (--def->mRefCount <= 0)
            GraphDef_Free(def);
    }
}

bool World_AddNode(World* inWorld, Node* inNode)
{
    return inWorld->hw->mNodeLib->Add(inNode);
}

bool World_RemoveNode(World* inWorld, Node* inNode)
{
    return inWorld->hw->mNodeLib->Remove(inNode);
}

Node* World_GetNode(World* inWorld, int32 inID)
{
    // An id of -1 stands for the world's recent node: with mRecentID at 1003 it finds node 1003.
    // World_GetGraph and World_GetGroup inherit this.
    if (inID == -1)
        inID = inWorld->hw->mRecentID;
    return inWorld->hw->mNodeLib->Get(inID);
}

Graph* World_GetGraph(World* inWorld, int32 inID)
{
    Node* node = World_GetNode(inWorld, inID);
    // Null means either no such node or a group. The cast changes no address, so it needs the Node
    // at the very start of the Graph.
    return node && !node->mIsGroup ? reinterpret_cast<Graph*>(node) : nullptr;
}

Group* World_GetGroup(World* inWorld, int32 inID)
{
    Node* node = World_GetNode(inWorld, inID);
    return node && node->mIsGroup ? reinterpret_cast<Group*>(node) : nullptr;
}

UnitDef* GetUnitDef(const int32* inKey)
{
    return gUnitDefLib ? gUnitDefLib->Get(inKey) : nullptr;
}

bool AddUnitDef(UnitDef* inDef)
{
    return gUnitDefLib && gUnitDefLib->Add(inDef);
}

BufGen* GetBufGen(const int32* inKey)
{
    return gBufGenLib ? gBufGenLib->Get(inKey) : nullptr;
}

bool AddBufGen(BufGen* inGen)
{
    return gBufGenLib && gBufGenLib->Add(inGen);
}

PlugInCmd* GetPlugInCmd(const int32* inKey)
{
    return gPlugInCmds ? gPlugInCmds->Get(inKey) : nullptr;
}

bool AddPlugInCmd(PlugInCmd* inCmd)
{
    return gPlugInCmds && gPlugInCmds->Add(inCmd);
}
