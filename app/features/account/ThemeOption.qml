import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// One appearance to choose: its painted preview, its name and a check mark when selected.
ItemDelegate {
    id: option
    // Delegates are no tab stops unless asked.
    focusPolicy: Qt.StrongFocus
    property string mode: "system"
    property bool selected: false

    objectName: "theme-" + mode
    hoverEnabled: true
    padding: 10
    implicitHeight: content.implicitHeight + 20
    Accessible.name: qsTr(mode)
    Accessible.checkable: true
    Accessible.checked: selected
    background: Rectangle {
        radius: OrvikTheme.radius
        OrvikFocusRing { shown: option.visualFocus; targetRadius: parent.radius }
        color: option.selected ? OrvikTheme.primarySoft
             : option.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.06) : OrvikTheme.surface
        border.width: option.selected ? 2 : 1
        border.color: option.selected ? OrvikTheme.primary : OrvikTheme.outline
    }
    contentItem: ColumnLayout {
        id: content
        spacing: 8
        ThemePreview {
            mode: option.mode
            Layout.fillWidth: true
            Layout.preferredHeight: 64
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            OrvikText {
                text: qsTr(option.mode)
                font.weight: option.selected ? Font.DemiBold : Font.Normal
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            OrvikIcon {
                objectName: "theme-" + option.mode + "-check"
                visible: option.selected
                name: "check-circle"
                size: 18
                color: OrvikTheme.primary
            }
        }
    }
}
