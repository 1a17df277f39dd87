import QtQuick
import QtQuick.Controls.Basic
import Velmora.Ui

// A language to choose, labelled in that language; filled when it is the current one.
Button {
    id: chip
    property string tag: ""
    property string name: ""
    property bool selected: false

    objectName: "language-" + tag
    text: name
    checkable: false
    hoverEnabled: true
    implicitHeight: 40
    leftPadding: 16
    rightPadding: 16
    font.family: OrvikTheme.fontFamily
    font.pixelSize: OrvikTheme.fontBody
    font.weight: selected ? Font.DemiBold : Font.Normal
    Accessible.name: name
    Accessible.checkable: true
    Accessible.checked: selected
    contentItem: OrvikText {
        text: chip.text
        font: chip.font
        color: chip.selected ? OrvikTheme.textOnPrimary : OrvikTheme.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
    }
    background: Rectangle {
        radius: height / 2
        color: chip.selected ? OrvikTheme.primary
             : chip.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.08) : OrvikTheme.surface
        border.width: chip.selected ? 0 : 1
        border.color: OrvikTheme.outline
        OrvikFocusRing { shown: chip.visualFocus; targetRadius: parent.radius }
    }
}
