import QtQuick
import Velmora.Ui

// The selected tab's mascot head (40 × 40): the head animation, or its still when the animation
// cannot be played, scaling in over 280 ms when it appears.
Item {
    id: avatar
    implicitWidth: 40
    implicitHeight: 40
    readonly property url animationSource: "qrc:/assets/animations/orvik-nav-head.json"

    Item {
        id: head
        anchors.centerIn: parent
        width: 34
        height: 34
        OrvikAnimation {
            id: animation
            objectName: "orvik-tab-avatar-animation"
            anchors.fill: parent
            source: avatar.animationSource
            looping: true
            wanted: avatar.visible
        }
        Image {
            objectName: "orvik-tab-avatar-still"
            anchors.fill: parent
            visible: !animation.ready
            source: "qrc:/assets/animations/orvik-nav-head.png"
            sourceSize: Qt.size(96, 96)
            fillMode: Image.PreserveAspectFit
            smooth: true
        }
    }
    SequentialAnimation {
        running: avatar.visible && !OrvikTheme.reducedMotion
        NumberAnimation { target: head; property: "scale"; from: 0.9; to: 1.07; duration: 168; easing.type: Easing.OutCubic }
        NumberAnimation { target: head; property: "scale"; to: 1.0; duration: 112; easing.type: Easing.InOutQuad }
    }
}
