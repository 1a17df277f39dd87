import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One figure: a label, its value (child "<key>-value") and an icon. While `busy` the value is a
// shimmer; a `tappable` tile runs `tapped`.
Rectangle {
    id: tile
    property string label: ""
    property string value: "—"
    property string spokenValue: value
    property string iconName: ""
    property real iconRotation: 0
    property bool busy: false
    property string busyLabel: ""
    property bool tappable: false
    signal tapped()

    implicitHeight: column.implicitHeight + 24
    radius: OrvikTheme.radius
    color: OrvikTheme.alpha(OrvikTheme.surface, 0.72)
    border.width: 1
    border.color: OrvikTheme.alpha(OrvikTheme.outline, 0.8)

    Accessible.role: tile.tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: qsTr(tile.label) + ": " + (tile.busy ? qsTr(tile.busyLabel) : tile.spokenValue)

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 12
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            OrvikText {
                text: qsTr(tile.label)
                role: "caption"
                Layout.fillWidth: true
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            OrvikIcon {
                visible: tile.iconName !== "" && !tile.busy
                name: tile.iconName
                size: 16
                rotation: tile.iconRotation
                color: tile.tappable ? OrvikTheme.primary : OrvikTheme.textFaint
            }
        }
        Item {
            Layout.fillWidth: true
            implicitHeight: valueText.implicitHeight
            OrvikText {
                id: valueText
                objectName: tile.objectName + "-value"
                width: parent.width
                visible: !tile.busy
                text: tile.value
                role: "heading"
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
            // The shimmer while a value is being measured.
            Rectangle {
                id: shimmer
                objectName: tile.objectName + "-busy"
                visible: tile.busy
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(parent.width, 72)
                height: 14
                radius: 7
                color: OrvikTheme.surfaceMuted
                clip: true
                Accessible.name: qsTr(tile.busyLabel)
                Rectangle {
                    width: parent.width / 2
                    height: parent.height
                    radius: parent.radius
                    color: OrvikTheme.alpha(OrvikTheme.bamboo, 0.35)
                    NumberAnimation on x {
                        running: shimmer.visible && !OrvikTheme.reducedMotion
                        from: -shimmer.width / 2
                        to: shimmer.width
                        duration: 1100
                        loops: Animation.Infinite
                    }
                }
            }
        }
    }

    OrvikPressArea {
        anchors.fill: parent
        ringRadius: tile.radius
        enabled: tile.tappable
        cursorShape: tile.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: tile.tapped()
    }
}
