import QtQuick

// Holds a Shape (its `sourceComponent`) that is built afresh each time this item enters a window
// and dropped when it leaves. Qt 6.4's Shape keeps a pointer to its old scene-graph node across
// such a visit; when the new node is allocated at the old address (a popup reopened) the software
// renderer skips sizing it and writes past its end. A Shape that never outlives its window
// cannot meet that.
Loader {
    active: Window.window !== null
}
