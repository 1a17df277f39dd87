import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// A shortcut tile of the account tab: icon, title and hint (both keys).
ItemDelegate {
    id: tile
    // Delegates are no tab stops unless asked.
    focusPolicy: Qt.StrongFocus
    property string key: ""
    property string hint: ""
    property string iconName: ""
    signal opened()

    hoverEnabled: true
    implicitHeight: content.implicitHeight + 28
    padding: 14
    Accessible.name: qsTr(key)
    background: Rectangle {
        radius: OrvikTheme.radius
        OrvikFocusRing { shown: tile.visualFocus; targetRadius: parent.radius }
        color: tile.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.10) : OrvikTheme.primarySoft
    }
    contentItem: RowLayout {
        id: content
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            Layout.alignment: Qt.AlignTop
            radius: 20
            color: OrvikTheme.surface
            OrvikIcon { anchors.centerIn: parent; name: tile.iconName; color: OrvikTheme.primary }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            OrvikText {
                text: qsTr(tile.key)
                font.weight: Font.DemiBold
                color: OrvikTheme.textOnPrimarySoft
                Layout.fillWidth: true
            }
            OrvikText {
                text: qsTr(tile.hint)
                role: "small"
                Layout.fillWidth: true
            }
        }
    }
    onClicked: tile.opened()
}
