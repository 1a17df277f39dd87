import QtQuick
import QtQuick.Controls.Basic as T
import Velmora.Ui

// The kit's switch: a pill track with a round thumb. On is the brand green with the thumb at the
// trailing end; off is a muted track with an outlined edge, so both states read on light and dark
// surfaces. `label` is an optional text key shown after the track.
T.Switch {
    id: control
    property string label: ""
    text: label === "" ? "" : qsTr(label)
    spacing: 10
    padding: 4
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: text

    readonly property color trackColor: checked ? OrvikTheme.primary : OrvikTheme.switchTrackOff
    readonly property color thumbColor: checked ? OrvikTheme.textOnPrimary : OrvikTheme.switchThumbOff

    indicator: Rectangle {
        objectName: control.objectName === "" ? "" : control.objectName + "-track"
        implicitWidth: 44
        implicitHeight: 26
        // Whole pixels: a fractional position blurs one edge of the pill more than the other.
        x: Math.round(control.mirrored ? control.width - width - control.rightPadding
                                        : control.leftPadding)
        y: Math.round(control.topPadding + (control.availableHeight - height) / 2)
        radius: height / 2
        color: control.trackColor
        border.width: control.checked ? 0 : 1
        border.color: OrvikTheme.controlBorder
        opacity: control.enabled ? 1 : 0.5

        Rectangle {
            objectName: control.objectName === "" ? "" : control.objectName + "-thumb"
            width: 20
            height: 20
            radius: 10
            y: 3
            x: control.checked !== control.mirrored ? parent.width - width - 3 : 3
            color: control.thumbColor
            border.width: control.checked ? 0 : 1
            border.color: OrvikTheme.alpha(OrvikTheme.controlBorder, 0.6)
            Behavior on x {
                NumberAnimation { duration: OrvikTheme.motionQuick; easing.type: Easing.OutCubic }
            }
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: height / 2
            color: control.hovered && control.enabled ? OrvikTheme.alpha(OrvikTheme.primary, 0.08)
                                                      : "transparent"
        }
        OrvikFocusRing {
            shown: control.visualFocus
            targetRadius: parent.radius
        }
    }

    contentItem: OrvikText {
        visible: control.text !== ""
        leftPadding: control.mirrored ? 0 : control.indicator.width + control.spacing
        rightPadding: control.mirrored ? control.indicator.width + control.spacing : 0
        text: control.text
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
    }
}
