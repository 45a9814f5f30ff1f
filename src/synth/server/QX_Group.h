#pragma once

#include "QX_Node.h"

// A node holding an ordered list of children.
struct Group {
    Node mNode;
    Node* mHead; // null when empty
    Node* mTail;
};

// The definition every group shares: name "group", allocation size of a Group.
extern NodeDef gGroupNodeDef;

// Fills gGroupNodeDef; called for each world just before its root group.
void GroupNodeDef_Init();
