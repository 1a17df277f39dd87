import QtQuick
import Velmora.Ui
import QtQuick.Shapes

// The paw mark: one pad and four toe beans.
Item {
    id: paw
    property real size: 32
    property color color: OrvikTheme.primary

    implicitWidth: size
    implicitHeight: size

    Item {
        width: 100
        height: 100
        scale: paw.size / 100
        anchors.centerIn: parent
        OrvikShapeSlot {
            anchors.fill: parent
            sourceComponent: Shape {
                antialiasing: true
                ShapePath {
                    fillColor: paw.color; strokeColor: "transparent"
                    PathSvg { path: "M50 44 C64 44 80 60 80 74 C80 86 70 90 62 88 C56 86 54 84 50 84 C46 84 44 86 38 88 C30 90 20 86 20 74 C20 60 36 44 50 44 Z" }
                }
            }
        }
        Rectangle { x: 8; y: 34; width: 18; height: 24; radius: 9; rotation: -28; color: paw.color; antialiasing: true }
        Rectangle { x: 28; y: 12; width: 19; height: 26; radius: 9.5; rotation: -10; color: paw.color; antialiasing: true }
        Rectangle { x: 53; y: 12; width: 19; height: 26; radius: 9.5; rotation: 10; color: paw.color; antialiasing: true }
        Rectangle { x: 74; y: 34; width: 18; height: 24; radius: 9; rotation: 28; color: paw.color; antialiasing: true }
    }
}
