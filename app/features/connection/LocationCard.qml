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
            // The lines screen draws flags; until it can, a globe stands in.
            Loader {
                id: flag
                anchors.centerIn: parent
                active: !card.automatic
                source: "qrc:/qt-project.org/imports/Velmora/Lines/LineFlag.qml"
                onLoaded: {
                    if (item.hasOwnProperty("size"))
                        item.size = 40
                    if (item.hasOwnProperty("selected"))
                        item.selected = false
                }
                Binding {
                    target: flag.item
                    property: "iso"
                    value: card.iso
                    when: flag.status === Loader.Ready && flag.item.hasOwnProperty("iso")
                }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 44
                height: 44
                radius: 22
                color: OrvikTheme.primarySoft
                visible: !card.automatic && flag.status !== Loader.Ready
                OrvikIcon { anchors.centerIn: parent; name: "globe"; size: 24; color: OrvikTheme.primary }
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

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.opened()
    }
}
