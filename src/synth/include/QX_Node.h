#pragma once

#include "QX_Types.h"

struct World;
struct Group;
struct Node;

// What a parent group calls for a node; its value is the node's run state.
typedef void (*NodeCalcFunc)(Node* inNode);

// The part every definition begins with (synth definitions and the shared
// group definition).
struct NodeDef {
    int32 mName[kQXNodeDefNameLen]; // name words, zero-filled
    int32 mHash;
    size_t mAllocSize; // bytes of one node's memory block
};

struct Node {
    int32 mID;
    int32 mHash; // integer hash of mID: the node table's key
    World* mWorld;
    NodeDef* mDef;
    NodeCalcFunc mCalcFunc;
    Node* mPrev;
    Node* mNext;
    Group* mParent;
    int32 mIsGroup;
};

// Node state changes announced to notification clients.
enum {
    kNode_Go = 0,
    kNode_End = 1,
    kNode_On = 2,
    kNode_Off = 3,
    kNode_Move = 4,
    kNode_Info = 5
};
