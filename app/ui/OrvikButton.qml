import QtQuick
import Velmora.Ui
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The kit's button: filled by default, outlined when `secondary`, text-only when `flat`.
// `label` is a text key; `busy` swaps the icon for a small progress ring.
Button {
    id: control
    property string label: ""
    property string iconName: ""
    property bool secondary: false
    property bool destructive: false
    property bool busy: false

    readonly property bool live: enabled && !busy
    readonly property bool filled: !secondary && !flat
    readonly property color accent: destructive ? OrvikTheme.error : OrvikTheme.primary
    readonly property color foreground: filled ? (destructive ? OrvikTheme.textOnError : OrvikTheme.textOnPrimary)
                                               : accent

    text: label === "" ? "" : qsTr(label)
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    implicitHeight: flat ? 40 : OrvikTheme.controlHeight
    leftPadding: flat ? 12 : 22
    rightPadding: flat ? 12 : 22
    font.family: OrvikTheme.fontFamily
    font.pixelSize: OrvikTheme.fontBody
    font.weight: Font.DemiBold
    Accessible.name: text

    // The label is centred on the whole button; a leading icon (or the progress ring) sits just
    // before it and the same room is kept free on the other side, so the icon never pushes the
    // label off centre.
    readonly property bool hasLead: busy || iconName !== ""
    readonly property int leadRoom: hasLead && text !== "" ? 18 + 8 : 0

    contentItem: Item {
        implicitWidth: Math.max(caption.implicitWidth, control.hasLead ? 18 : 0)
        implicitHeight: Math.max(18, caption.implicitHeight)
        opacity: control.live || control.busy ? 1 : 0.55
        Item {
            width: 18
            height: 18
            visible: control.hasLead
            x: Math.round(caption.text === "" ? (parent.width - width) / 2
                          : (parent.width - caption.contentWidth) / 2 - control.leadRoom)
            y: Math.round((parent.height - height) / 2)
            BambooProgressIndicator {
                objectName: "busy-indicator"
                anchors.centerIn: parent
                size: 18
                leaf: false
                visible: control.busy
                running: control.busy
                color: control.foreground
                trackColor: OrvikTheme.alpha(control.foreground, 0.25)
            }
            OrvikIcon {
                anchors.centerIn: parent
                visible: !control.busy
                name: control.iconName
                size: 18
                color: control.foreground
            }
        }
        Text {
            id: caption
            objectName: control.objectName === "" ? "" : control.objectName + "-label"
            anchors.fill: parent
            leftPadding: control.leadRoom
            rightPadding: control.leadRoom
            text: control.text
            font: control.font
            color: control.foreground
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            visible: text !== ""
        }
    }

    background: Rectangle {
        implicitWidth: control.flat ? 48 : 120
        implicitHeight: control.implicitHeight
        radius: height / 2
        color: {
            if (control.filled) {
                var base = control.live ? control.accent : OrvikTheme.mix(control.accent, OrvikTheme.surfaceMuted, 0.45)
                if (control.live && control.down) return OrvikTheme.mix(base, OrvikTheme.text, 0.18)
                if (control.live && control.hovered) return OrvikTheme.mix(base, OrvikTheme.text, 0.08)
                return base
            }
            if (control.live && control.down) return OrvikTheme.alpha(control.accent, 0.16)
            if (control.live && control.hovered) return OrvikTheme.alpha(control.accent, 0.08)
            return "transparent"
        }
        // A whole-pixel width: the software renderer rounds a fractional border differently at
        // the top and the bottom edge, which made the bottom look heavier.
        border.width: control.secondary ? 2 : 0
        border.color: control.live ? control.accent : OrvikTheme.outline
        OrvikFocusRing {
            shown: control.visualFocus
            targetRadius: height / 2
        }
    }
}
