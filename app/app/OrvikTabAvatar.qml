import QtQuick
import Velmora.Ui

// The selected tab's mascot head (40 × 40), scaling in when it appears.
Item {
    id: avatar
    implicitWidth: 40
    implicitHeight: 40
    OrvikHeadBadge {
        id: head
        anchors.centerIn: parent
        size: 30
    }
    SequentialAnimation {
        running: avatar.visible && !OrvikTheme.reducedMotion
        NumberAnimation { target: head; property: "scale"; from: 0.9; to: 1.07; duration: 168; easing.type: Easing.OutCubic }
        NumberAnimation { target: head; property: "scale"; to: 1.0; duration: 112; easing.type: Easing.InOutQuad }
    }
}
