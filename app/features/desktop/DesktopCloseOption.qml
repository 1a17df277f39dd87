import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One answer to "when closing the window": highlighted and marked when selected, dimmed and
// not choosable when this desktop cannot do it.
Rectangle {
    id: option
    property string label: ""
    property string iconName: ""
    property bool selected: false
    signal chosen()

    implicitHeight: row.implicitHeight + 24
    radius: OrvikTheme.radius
    opacity: enabled ? 1 : 0.5
    color: selected ? OrvikTheme.primarySoft
                    : area.containsMouse ? OrvikTheme.surfaceMuted : OrvikTheme.surface
    border.width: selected ? 2 : 1
    border.color: selected ? OrvikTheme.primary : OrvikTheme.outline
    Accessible.role: Accessible.RadioButton
    Accessible.name: qsTr(label)
    Accessible.checked: selected

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        OrvikIcon {
            name: option.selected ? "check-circle" : option.iconName
            size: 20
            color: option.selected ? OrvikTheme.primary : OrvikTheme.textMuted
        }
        OrvikText {
            text: qsTr(option.label)
            font.weight: option.selected ? Font.DemiBold : Font.Normal
            color: option.selected ? OrvikTheme.textOnPrimarySoft : OrvikTheme.text
            lineHeight: 1.1
            Layout.fillWidth: true
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: !option.selected
        cursorShape: option.selected || !option.enabled ? Qt.ArrowCursor : Qt.PointingHandCursor
        onClicked: option.chosen()
    }
}
