// Done actions: what a unit asks of its synth and the synth's neighbours
// once its work has ended.

#include "synth/server/QX_NodeTree.h"

#include "QX_Graph.h"
#include "synth/server/QX_NodeRunState.h"
#include "QX_Unit.h"

namespace qx_done_actions_file {
namespace {

// A sibling group loses its content at once; any other node is freed at its
// next calc.
void FreeChildrenOrNode(Node* inNode)
{
    if (inNode->mIsGroup)
        Group_DeleteAll(reinterpret_cast<Group*>(inNode));
    else
        Node_End(inNode);
}

void FreeSynthsOrNode(Node* inNode)
{
    if (inNode->mIsGroup)
        Group_DeepFreeGraphs(reinterpret_cast<Group*>(inNode));
    else
        Node_End(inNode);
}

} // namespace
} // namespace qx_done_actions_file

void Unit_DoneAction(int inDoneAction, Unit* inUnit)
{
    Node* self = &inUnit->mParent->mNode;
    Node* prev = self->mPrev;
    Node* next = self->mNext;
    Group* parent = self->mParent;

    switch (inDoneAction) {
    case 1:
        Node_Pause(self);
        break;
    case 2:
        Node_End(self);
        break;
    case 3:
        Node_End(self);
        if (prev)
            Node_End(prev);
        break;
    case 4:
        Node_End(self);
        if (next)
            Node_End(next);
        break;
    case 5:
        Node_End(self);
        if (prev)
            qx_done_actions_file::FreeChildrenOrNode(prev);
        break;
    case 6:
        Node_End(self);
        if (next)
            qx_done_actions_file::FreeChildrenOrNode(next);
        break;
    case 7:
        Node_End(self);
        for (Node* n = prev; n; n = n->mPrev)
            Node_End(n);
        break;
    case 8:
        Node_End(self);
        for (Node* n = next; n; n = n->mNext)
            Node_End(n);
        break;
    case 9:
        Node_End(self);
        if (prev)
            Node_Pause(prev);
        break;
    case 10:
        Node_End(self);
        if (next)
            Node_Pause(next);
        break;
    case 11:
        Node_End(self);
        if (prev)
            qx_done_actions_file::FreeSynthsOrNode(prev);
        break;
    case 12:
        Node_End(self);
        if (next)
            qx_done_actions_file::FreeSynthsOrNode(next);
        break;
    case 13:
        if (parent) {
            for (Node* n = parent->mHead; n; n = n->mNext)
                Node_End(n);
        } else {
            Node_End(self);
        }
        break;
    case 14:
        // Ending the root ends what it holds; the root itself keeps running.
        Node_End(parent ? &parent->mNode : self);
        break;
    case 15:
        Node_End(self);
        if (next)
            Node_Resume(next);
        break;
    default:
        break;
    }
}
