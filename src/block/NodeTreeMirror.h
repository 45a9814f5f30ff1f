// A flat copy of the node tree's shape in the engine layout, for readers on
// other threads and in other processes. Written by the audio thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "layout/CorvSegment.h"

struct Node;

struct NodeTreeHeader {
    std::atomic<uint32_t> node_count;     // rows in use
    std::atomic<uint32_t> version;        // +1 after every completed change
    std::atomic<uint32_t> dropped_count;  // nodes left out because every row was taken
    uint32_t reserved;
};
static_assert(sizeof(NodeTreeHeader) == NODE_TREE_HEADER_BYTES);

struct NodeEntry {
    int32_t id;  // -1: free row
    int32_t parent_id;
    int32_t is_group;
    int32_t prev_id;
    int32_t next_id;
    int32_t head_id;  // a group's first child; -1 for synths
    char def_name[32];
    uint64_t uuid_hi;
    uint64_t uuid_lo;
};
static_assert(sizeof(NodeEntry) == NODE_TREE_ENTRY_BYTES);
static_assert(offsetof(NodeEntry, def_name) == 24 && offsetof(NodeEntry, uuid_hi) == 56);

inline constexpr int32_t NT_HASH_EMPTY = INT32_MIN;
inline constexpr uint32_t NT_HASH_SIZE = 2048;

// Empties the id index and the row free list. The caller has filled the
// region with 0xFF and zeroed the header counters.
void NodeTree_InitIndices();
void NodeTree_Add(Node* node, NodeTreeHeader* header, NodeEntry* entries);
void NodeTree_Remove(int32_t nodeId, NodeTreeHeader* header, NodeEntry* entries);
void NodeTree_Update(Node* node, NodeTreeHeader* header, NodeEntry* entries);

// The mirror inside a layout that starts at base.
inline NodeTreeHeader* NodeTree_HeaderAt(uint8_t* base) {
    return base ? CorvLayout_Region<NodeTreeHeader>(base, NODE_TREE_START) : nullptr;
}
inline NodeEntry* NodeTree_EntriesAt(uint8_t* base) {
    return base ? CorvLayout_Region<NodeEntry>(base, NODE_TREE_START + NODE_TREE_HEADER_BYTES)
                : nullptr;
}

// The world's node-state hook: go adds, end removes, move updates, in the
// current layout when it is initialised.
void NodeTree_OnNodeState(Node* node, int32_t state);
