import QtQuick
import QtQuick.Controls.Basic as T
import Velmora.Ui

// A check box with a wrapping label (a localisation key) and a themed box on the leading edge.
T.CheckBox {
    id: control
    property string label: ""
    text: qsTr(label)
    spacing: 10
    padding: 4
    Accessible.name: text

    indicator: Rectangle {
        objectName: control.objectName === "" ? "" : control.objectName + "-box"
        // Whole pixels and a whole-pixel border keep the four edges equally sharp.
        x: Math.round(control.mirrored ? control.width - width - control.rightPadding
                                       : control.leftPadding)
        y: Math.round(control.topPadding + (control.availableHeight - height) / 2)
        implicitWidth: 20
        implicitHeight: 20
        radius: 5
        color: control.checked ? OrvikTheme.primary : OrvikTheme.surface
        border.width: control.checked ? 0 : 2
        border.color: control.visualFocus ? OrvikTheme.primary : OrvikTheme.controlBorder
        OrvikFocusRing {
            shown: control.visualFocus
            targetRadius: 5
        }
        OrvikIcon {
            anchors.centerIn: parent
            visible: control.checked
            name: "check"
            size: 16
            weight: 2.4
            color: OrvikTheme.textOnPrimary
        }
    }

    contentItem: OrvikText {
        leftPadding: control.mirrored ? 0 : control.indicator.width + control.spacing
        rightPadding: control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
