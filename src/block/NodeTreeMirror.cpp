/*
 * Keeps a flat table of node rows in step with the synthesis node tree. NodeTree_OnNodeState turns
 * node events into add, remove and update calls; these find rows through a hash index from node id
 * to row, take rows from a free list and patch the rows of siblings and parent by id. The index
 * and free list are process memory while rows and counters belong to the layout, so
 * NodeTree_InitIndices must run before the first add and again whenever the rows are emptied.
 * Links to nodes without a row are skipped.
 */
#include "block/NodeTreeMirror.h"

#include <cstring>

#include "layout/CorvLayout.h"
#include "log/EngineLog.h"
#include "synth/server/QX_Group.h"
#include "QX_Node.h"

namespace node_tree_mirror_file {
namespace {

struct HashSlot {
    int32_t key;
    int16_t row;
};

// Process memory, audio thread only.
HashSlot g_hash[NT_HASH_SIZE];
// Free rows form a linked list by row number, ended by -1. Until the indices are set up the list
// is empty, so an add would count as a drop.
int16_t g_free_next[NODE_TREE_MAX_NODES];
int16_t g_free_head = -1;

// Works as a modulo only while NT_HASH_SIZE is a power of two.
constexpr uint32_t kHashMask = NT_HASH_SIZE - 1;

// Mixes the high bits into the low ones before masking, so that ids differing only in their upper
// half do not all start at the same slot.
uint32_t home_slot(int32_t id) {
    uint32_t k = static_cast<uint32_t>(id);
    uint32_t x = (k ^ (k >> 16)) * 0x45D9F3Bu;
    return (x ^ (x >> 16)) & kHashMask;
}

// Linear probing from the home slot. An empty slot ends the search early, which is right only
// because inserts take the first empty slot of a chain and hash_erase leaves no gap in one. The
// count bounds the walk if no slot is empty.
int find_row(int32_t id) {
    uint32_t s = home_slot(id);
    for (uint32_t n = 0; n < NT_HASH_SIZE; ++n, s = (s + 1) & kHashMask) {
        if (g_hash[s].key == id) return g_hash[s].row;
        if (g_hash[s].key == NT_HASH_EMPTY) return -1;
    }
    return -1;
}

void hash_insert(int32_t id, int16_t row) {
    uint32_t s = home_slot(id);
    for (uint32_t n = 0; n < NT_HASH_SIZE; ++n, s = (s + 1) & kHashMask) {
        if (g_hash[s].key == NT_HASH_EMPTY) {
            g_hash[s] = HashSlot{id, row};
            return;
        }
    }
}

// Backward-shift deletion: keeps every probe chain unbroken without tombstones.
void hash_erase(int32_t id) {
    uint32_t hole = home_slot(id);
    uint32_t n = 0;
    while (g_hash[hole].key != id) {
        if (g_hash[hole].key == NT_HASH_EMPTY || ++n >= NT_HASH_SIZE) return;
        hole = (hole + 1) & kHashMask;
    }
    g_hash[hole].key = NT_HASH_EMPTY;
    uint32_t s = (hole + 1) & kHashMask;
    while (g_hash[s].key != NT_HASH_EMPTY && s != hole) {
        // With the hole at 5 and s at 7, a key with home 6 gives 1 < 2 and stays, since its probe
        // never crosses the hole. A key with home 5 gives 2 < 2, which is false, so it moves into
        // the hole; left at 7 it would be unreachable. The mask makes this hold across the end of
        // the table too.
        const uint32_t home = home_slot(g_hash[s].key);
        // Stays when its home lies cyclically in (hole, s].
        const bool stays = ((s - home) & kHashMask) < ((s - hole) & kHashMask);
        if (!stays) {
            g_hash[hole] = g_hash[s];
            g_hash[s].key = NT_HASH_EMPTY;
            hole = s;
        }
        s = (s + 1) & kHashMask;
    }
}

int32_t id_of(const Node* n) { return n ? n->mID : -1; }
int32_t parent_id_of(const Node* n) { return n->mParent ? n->mParent->mNode.mID : -1; }
// mIsGroup guards the cast: only a group has a head to read.
int32_t head_id_of(const Node* n) {
    return n->mIsGroup ? id_of(reinterpret_cast<const Group*>(n)->mHead) : -1;
}

void set_def_name(NodeEntry& e, const Node* n) {
    std::memset(e.def_name, 0, sizeof e.def_name);
    const char* name = nullptr;
    size_t len = 0;
    if (n->mIsGroup) {
        name = "group";
        len = 5;
    } else if (n->mDef) {
        name = reinterpret_cast<const char*>(n->mDef->mName);
        // Bounded by the field's size, so a name that fills it without a NUL is not read past its
        // end.
        len = strnlen(name, sizeof n->mDef->mName);
    }
    if (len == 0) {
        name = "unknown";
        len = 7;
    }
    // Copies at most 31 bytes; the memset above supplies the terminating NUL and clears what an
    // earlier node left in the row.
    std::memcpy(e.def_name, name, len < sizeof e.def_name - 1 ? len : sizeof e.def_name - 1);
}

// Null for id -1 (no such neighbour) and for a node the mirror holds no row for, so callers patch
// only rows that exist.
NodeEntry* row_of(NodeEntry* entries, int32_t id) {
    if (id == -1) return nullptr;
    const int r = find_row(id);
    return r >= 0 ? &entries[r] : nullptr;
}

// Points the neighbours of a freshly placed row at it.
void link_into_place(NodeEntry* entries, const NodeEntry& e) {
    if (NodeEntry* p = row_of(entries, e.prev_id)) p->next_id = e.id;
    if (NodeEntry* nx = row_of(entries, e.next_id)) nx->prev_id = e.id;
    // Without a previous sibling the node is its parent's first child.
    if (e.parent_id != -1 && e.prev_id == -1)
        if (NodeEntry* par = row_of(entries, e.parent_id)) par->head_id = e.id;
}

}  // namespace
}  // namespace node_tree_mirror_file

void NodeTree_InitIndices() {
    using namespace node_tree_mirror_file;
    // Chains the rows 0, 1, 2 and so on, so a fresh mirror fills from the front. Rows freed later
    // go back on the head and are reused first.
    for (uint32_t i = 0; i < NODE_TREE_MAX_NODES; ++i)
        g_free_next[i] = static_cast<int16_t>(i + 1 < NODE_TREE_MAX_NODES ? i + 1 : -1);
    g_free_head = 0;
    for (auto& s : g_hash) s = HashSlot{NT_HASH_EMPTY, -1};
}

void NodeTree_Add(Node* node, NodeTreeHeader* header, NodeEntry* entries) {
    using namespace node_tree_mirror_file;
    if (!node || !header || !entries) return;
    if (g_free_head < 0) {
        const uint32_t dropped = header->dropped_count.fetch_add(1, std::memory_order_relaxed) + 1;
        // At the first drop and each time the total doubles: every drop is
        // in dropped_count, and the log shows how far the tree outgrew the
        // mirror without a line per node from the audio thread, which
        // would crowd the replies out of the reply ring.
        if ((dropped & (dropped - 1)) == 0)
            cv_log("[NodeTree] Mirror full! Node %d dropped, total dropped: %u", node->mID, dropped);
        return;
    }
    const int16_t row = g_free_head;
    g_free_head = g_free_next[row];

    NodeEntry& e = entries[row];
    e.id = node->mID;
    e.parent_id = parent_id_of(node);
    e.is_group = node->mIsGroup ? 1 : 0;
    e.prev_id = id_of(node->mPrev);
    e.next_id = id_of(node->mNext);
    e.head_id = head_id_of(node);
    set_def_name(e, node);
    e.uuid_hi = 0;
    e.uuid_lo = 0;
    hash_insert(node->mID, row);
    link_into_place(entries, e);
    header->node_count.fetch_add(1, std::memory_order_relaxed);
    // Raised last and with release order, so a reader that acquires the new version also sees the
    // row and count written before it.
    header->version.fetch_add(1, std::memory_order_release);
}

void NodeTree_Remove(int32_t nodeId, NodeTreeHeader* header, NodeEntry* entries) {
    using namespace node_tree_mirror_file;
    if (!header || !entries) return;
    const int row = find_row(nodeId);
    if (row < 0) {
        // One of the nodes a full mirror left out.
        uint32_t d = header->dropped_count.load(std::memory_order_relaxed);
        // Stops at zero, so removing an id that was never counted cannot wrap the counter.
        while (d > 0 && !header->dropped_count.compare_exchange_weak(d, d - 1,
                                                                     std::memory_order_relaxed)) {
        }
        return;
    }
    NodeEntry& e = entries[row];
    // Unlinks by the ids stored in the row, since only the node's id is passed in. Removing B from
    // A, B, C makes A and C neighbours.
    if (NodeEntry* p = row_of(entries, e.prev_id)) p->next_id = e.next_id;
    if (NodeEntry* nx = row_of(entries, e.next_id)) nx->prev_id = e.prev_id;
    // When the only child goes, next_id is -1 and the parent's head becomes -1, an empty group.
    if (e.parent_id != -1 && e.prev_id == -1)
        if (NodeEntry* par = row_of(entries, e.parent_id)) par->head_id = e.next_id;

    // The id must leave the index before its row is handed out again, or a lookup of it would
    // return another node's row.
    hash_erase(nodeId);
    e.id = -1;
    e.uuid_hi = 0;
    e.uuid_lo = 0;
    g_free_next[row] = g_free_head;
    g_free_head = static_cast<int16_t>(row);
    uint32_t c = header->node_count.load(std::memory_order_relaxed);
    while (c > 0 &&
           !header->node_count.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) {
    }
    header->version.fetch_add(1, std::memory_order_release);
}

void NodeTree_Update(Node* node, NodeTreeHeader* header, NodeEntry* entries) {
    using namespace node_tree_mirror_file;
    if (!node || !header || !entries) return;
    const int row = find_row(node->mID);
    // A move of a node without a row becomes an add, so one left out earlier enters the mirror if
    // a row has come free.
    if (row < 0) {
        NodeTree_Add(node, header, entries);
        return;
    }
    NodeEntry& e = entries[row];
    // The old links are saved before being overwritten; they are needed to close the gap the node
    // leaves.
    const int32_t oldParent = e.parent_id, oldPrev = e.prev_id, oldNext = e.next_id;
    e.parent_id = parent_id_of(node);
    e.prev_id = id_of(node->mPrev);
    e.next_id = id_of(node->mNext);
    if (node->mIsGroup) e.head_id = head_id_of(node);

    // The old place is closed before the new one is linked. For a node B that stayed between A and
    // C this joins A to C, and link_into_place then puts B back; in the other order B would end up
    // skipped.
    if (NodeEntry* p = row_of(entries, oldPrev)) p->next_id = oldNext;
    if (NodeEntry* nx = row_of(entries, oldNext)) nx->prev_id = oldPrev;
    // The head changes only if it still names this node, so a first child already set by another
    // update is kept.
    if (oldPrev == -1 && oldParent != -1)
        if (NodeEntry* par = row_of(entries, oldParent))
            if (par->head_id == e.id) par->head_id = oldNext;
    link_into_place(entries, e);
    header->version.fetch_add(1, std::memory_order_release);
}

void NodeTree_OnNodeState(Node* node, int32_t state) {
    // Without an initialised layout there is no mirror to write, so the event is ignored.
    if (!node || !CorvLayout_IsInitialized()) return;
    uint8_t* base = get_shared_memory_base();
    NodeTreeHeader* h = NodeTree_HeaderAt(base);
    NodeEntry* rows = NodeTree_EntriesAt(base);
    switch (state) {
        case kNode_Go: NodeTree_Add(node, h, rows); break;
        case kNode_End: NodeTree_Remove(node->mID, h, rows); break;
        case kNode_Move: NodeTree_Update(node, h, rows); break;
        default: break;
    }
}
