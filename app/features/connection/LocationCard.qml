import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// The current location: the line's flag (the brand badge for the automatic choice), "Your
// location · country" and the line's name. Tapping it opens the lines screen.
Rectangle {
    id: card
    objectName: "connection-location-card"
    property bool automatic: true
    property string name: ""
    property string country: ""
    property string iso: ""
    signal opened()

    implicitHeight: row.implicitHeight + 28
    radius: OrvikTheme.radiusLarge - 4
    color: area.pressed ? OrvikTheme.surfaceMuted : OrvikTheme.surface
    border.width: 1
    border.color: area.containsMouse ? OrvikTheme.primary : OrvikTheme.outline
    Accessible.role: Accessible.Button
    Accessible.name: first.text + ", " + second.text

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 14

        Item {
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            OrvikHeadBadge {
                anchors.centerIn: parent
                size: 44
                visible: card.automatic
            }
            LineFlag {
                anchors.centerIn: parent
                visible: !card.automatic
                iso: card.iso
                size: 40
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            OrvikText {
                id: first
                objectName: "connection-location-title"
                text: qsTr("currentLocation") + (card.country !== "" ? " · " + card.country : "")
                role: "small"
                Layout.fillWidth: true
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            OrvikText {
                id: second
                objectName: "connection-location-name"
                text: card.automatic ? qsTr("autoSelect") : card.name
                role: "heading"
                Layout.fillWidth: true
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
        }

        OrvikIcon { name: "forward"; size: 20; color: OrvikTheme.textMuted }
    }

    OrvikPressArea {
        id: area
        anchors.fill: parent
        ringRadius: card.radius
        Accessible.ignored: true
        onClicked: card.opened()
    }
}
