#pragma once

// Pausing and resuming a node, shared by Node_SetRun and the done actions.

struct Node;

// Pauses a running node and posts kNode_Off. A paused node, a node marked
// for freeing and the root group are left alone.
void Node_Pause(Node* inNode);
// Resumes a paused node (calc Node_NullCalc) and posts kNode_On; any other
// state is left alone.
void Node_Resume(Node* inNode);
