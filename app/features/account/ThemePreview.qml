import QtQuick
import Velmora.Ui

// A small painted window in the given mode: "light", "dark", or "system" (half of each).
Item {
    id: preview
    property string mode: "light"
    implicitHeight: 64

    component Scene: Rectangle {
        property bool dark: false
        color: dark ? "#101511" : "#F6F8F3"
        Rectangle {
            x: 8; y: 8
            width: parent.width - 16; height: 14
            radius: 4
            color: dark ? "#1F2921" : "#FFFFFF"
            border.width: 1
            border.color: dark ? "#313D33" : "#DCE3D6"
        }
        Rectangle {
            x: 8; y: 28
            width: (parent.width - 16) * 0.6; height: 8
            radius: 4
            color: dark ? "#78C98F" : "#2F7D4E"
        }
        Rectangle {
            x: 8; y: 42
            width: (parent.width - 16) * 0.8; height: 6
            radius: 3
            color: dark ? "#4F5D53" : "#DCE3D6"
        }
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        radius: OrvikTheme.radiusSmall
        color: "transparent"
        border.width: 1
        border.color: OrvikTheme.outline
        clip: true
        Scene {
            anchors.fill: parent
            anchors.margins: 1
            radius: OrvikTheme.radiusSmall - 1
            dark: preview.mode === "dark"
        }
        // The system's half: the right side dark.
        Item {
            visible: preview.mode === "system"
            anchors.fill: parent
            anchors.margins: 1
            anchors.leftMargin: parent.width / 2
            clip: true
            Scene {
                x: -parent.x + 1
                width: frame.width - 2
                height: parent.height
                dark: true
            }
        }
    }
}
