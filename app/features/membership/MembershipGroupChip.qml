import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// One membership group: its name and, when set, a small badge; bold when chosen.
AbstractButton {
    id: chip
    required property var groupId
    required property string name
    required property string badge
    required property bool selected

    objectName: "membership-group-" + groupId
    hoverEnabled: true
    implicitHeight: 40
    implicitWidth: row.implicitWidth + 28
    Accessible.role: Accessible.RadioButton
    Accessible.name: name
    Accessible.checked: selected

    background: Rectangle {
        radius: height / 2
        color: chip.selected ? OrvikTheme.primary
                             : chip.hovered && chip.enabled ? OrvikTheme.primarySoft : OrvikTheme.surface
        border.width: chip.selected ? 0 : 1
        border.color: OrvikTheme.outline
        opacity: chip.enabled ? 1 : 0.6
        OrvikFocusRing { shown: chip.visualFocus; targetRadius: parent.radius }
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, chip.width - 20)
            spacing: 6
            OrvikText {
                Layout.fillWidth: true
                text: chip.name
                font.weight: chip.selected ? Font.Bold : Font.Normal
                color: chip.selected ? OrvikTheme.textOnPrimary : OrvikTheme.text
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
            }
            Rectangle {
                objectName: "group-badge-" + chip.groupId
                visible: chip.badge !== ""
                implicitWidth: badgeText.implicitWidth + 10
                implicitHeight: badgeText.implicitHeight + 2
                radius: height / 2
                color: chip.selected ? OrvikTheme.textOnPrimary : OrvikTheme.primary
                OrvikText {
                    id: badgeText
                    anchors.centerIn: parent
                    text: chip.badge
                    role: "caption"
                    color: chip.selected ? OrvikTheme.primary : OrvikTheme.textOnPrimary
                }
            }
        }
    }
}
