import QtQuick
import Velmora.Ui

// Orvik, the little bamboo panda. The pose follows the tunnel phase: "wave" when disconnected
// with a greeting, "idle" when disconnected without, else the phase's own pose. Connecting,
// connected and idle loop; the others play once. Without animation it stays on its first frame;
// when the animation cannot be used the head badge stands in.
Item {
    id: mascot
    property real size: 136
    property string phase: "disconnected"
    property bool animated: true
    property bool greeting: false

    readonly property string pose: phase === "disconnected" ? (greeting ? "wave" : "idle")
                                 : ["connecting", "connected", "disconnecting", "failed"]
                                   .indexOf(phase) >= 0 ? phase : "idle"
    readonly property bool loops: phase === "connecting" || phase === "connected"
                                  || (phase === "disconnected" && !greeting)
    readonly property alias animation: animation

    implicitWidth: size
    implicitHeight: size

    // The drawing's black ears and limbs vanish on dark cards: in the dark theme a soft light disc
    // sits behind it (fading in with the theme) so the silhouette stays readable.
    Rectangle {
        objectName: "mascot-backdrop"
        anchors.centerIn: parent
        width: Math.round(mascot.size)
        height: width
        radius: width / 2
        color: OrvikTheme.mascotBackdrop
        opacity: OrvikTheme.shade
        visible: opacity > 0
        antialiasing: true
    }

    OrvikAnimation {
        id: animation
        anchors.fill: parent
        source: OrvikAnimationCheck.poseSource(mascot.pose)
        looping: mascot.loops
        wanted: mascot.animated
    }

    OrvikHeadBadge {
        anchors.centerIn: parent
        size: mascot.size * 0.8
        visible: animation.failed
    }
}
