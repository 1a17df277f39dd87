import QtQuick
import QtQuick.Controls.Basic
import Velmora.Ui

// A round icon button with a translated tooltip and accessible name.
ToolButton {
    id: button
    property string iconName: ""
    property string tip: ""
    implicitWidth: 44
    implicitHeight: 44
    hoverEnabled: true
    Accessible.name: qsTr(tip)
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: qsTr(tip)
    contentItem: OrvikIcon {
        name: button.iconName
        size: 20
        color: button.enabled ? OrvikTheme.text : OrvikTheme.textFaint
    }
    background: Rectangle {
        radius: width / 2
        color: button.down ? OrvikTheme.alpha(OrvikTheme.primary, 0.16)
             : button.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.08) : "transparent"
    }
}
