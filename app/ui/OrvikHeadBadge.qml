import QtQuick
import Velmora.Ui
import QtQuick.Shapes

// The brand head badge: Orvik's face on a round bamboo-tinted disc.
Item {
    id: badge
    property real size: 48
    property color discColor: OrvikTheme.primarySoft
    property bool disc: true
    readonly property color inkColor: "#2B302C"

    implicitWidth: size
    implicitHeight: size

    Item {
        width: 100
        height: 100
        scale: badge.size / 100
        anchors.centerIn: parent

        Rectangle { visible: badge.disc; anchors.fill: parent; radius: 50; color: badge.discColor; antialiasing: true }
        // On dark surfaces the black ears would melt into the background: a light halo behind
        // them (and behind the head's dark rim) keeps the silhouette; it fades in with the theme.
        Item {
            anchors.fill: parent
            opacity: OrvikTheme.shade
            visible: opacity > 0
            Rectangle { x: 10.5; y: 13.5; width: 34; height: 34; radius: 17; color: OrvikTheme.mascotBackdrop; antialiasing: true }
            Rectangle { x: 55.5; y: 13.5; width: 34; height: 34; radius: 17; color: OrvikTheme.mascotBackdrop; antialiasing: true }
            Rectangle { x: 13; y: 23; width: 74; height: 66; radius: 33; color: OrvikTheme.mascotBackdrop; antialiasing: true }
        }
        // ears
        Rectangle { x: 14; y: 17; width: 27; height: 27; radius: 13.5; color: badge.inkColor; antialiasing: true }
        Rectangle { x: 59; y: 17; width: 27; height: 27; radius: 13.5; color: badge.inkColor; antialiasing: true }
        // head
        Rectangle {
            x: 16; y: 26; width: 68; height: 60; radius: 30
            color: "#FFFFFF"; border.color: badge.inkColor; border.width: 2.5; antialiasing: true
        }
        // eye patches
        Rectangle { x: 29; y: 45; width: 16; height: 20; radius: 8; rotation: 28; color: badge.inkColor; antialiasing: true }
        Rectangle { x: 55; y: 45; width: 16; height: 20; radius: 8; rotation: -28; color: badge.inkColor; antialiasing: true }
        Rectangle { x: 36; y: 51; width: 6; height: 6; radius: 3; color: "#FFFFFF"; antialiasing: true }
        Rectangle { x: 58; y: 51; width: 6; height: 6; radius: 3; color: "#FFFFFF"; antialiasing: true }
        // cheeks, nose, mouth
        Rectangle { x: 24; y: 66; width: 10; height: 6; radius: 3; color: "#F2B8B0"; antialiasing: true }
        Rectangle { x: 66; y: 66; width: 10; height: 6; radius: 3; color: "#F2B8B0"; antialiasing: true }
        Rectangle { x: 45; y: 63; width: 10; height: 6.5; radius: 3.25; color: badge.inkColor; antialiasing: true }
        OrvikShapeSlot {
            anchors.fill: parent
            sourceComponent: Shape {
                antialiasing: true
                ShapePath {
                    strokeColor: badge.inkColor; strokeWidth: 2; fillColor: "transparent"
                    capStyle: ShapePath.RoundCap; joinStyle: ShapePath.RoundJoin
                    PathSvg { path: "M44 72 Q47 76 50 72 Q53 76 56 72" }
                }
                // the bamboo sprig
                ShapePath {
                    strokeColor: "#3F8A3A"; strokeWidth: 2.5; fillColor: "transparent"; capStyle: ShapePath.RoundCap
                    PathSvg { path: "M50 27 Q51 19 55 13" }
                }
                ShapePath {
                    fillColor: "#7DBB5A"; strokeColor: "transparent"
                    PathSvg { path: "M55 13 C60 5 70 4 76 6 C72 12 63 16 55 13 Z" }
                }
                ShapePath {
                    fillColor: "#5FAE55"; strokeColor: "transparent"
                    PathSvg { path: "M53 17 C47 11 40 11 36 13 C41 19 48 20 53 17 Z" }
                }
            }
        }
    }
}
