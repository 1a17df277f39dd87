import QtQuick
import Velmora.Ui
import QtQuick.Shapes

// Decorative bamboo: two jointed stalks with a few leaves, drawn to fit the item.
Item {
    id: ornament
    property color stalkColor: OrvikTheme.bambooDeep
    property color leafColor: OrvikTheme.bamboo
    property color nodeColor: OrvikTheme.bambooNode
    property bool mirror: false

    implicitWidth: 80
    implicitHeight: 160

    component Stalk: Column {
        id: stalk
        property real thickness: 8
        property int segments: 4
        property real segmentLength: 30
        spacing: 2
        Repeater {
            model: stalk.segments
            Rectangle {
                width: stalk.thickness
                height: stalk.segmentLength
                radius: stalk.thickness / 2.6
                color: ornament.stalkColor
                antialiasing: true
                Rectangle {
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width + 2
                    height: 2.5
                    radius: 1
                    color: ornament.nodeColor
                }
            }
        }
    }

    component Leaf: OrvikShapeSlot {
        id: leaf
        property real length: 30
        property color color: ornament.leafColor
        width: length
        height: length * 0.36
        transformOrigin: Item.Left
        sourceComponent: Shape {
            antialiasing: true
            ShapePath {
                fillColor: leaf.color
                strokeColor: "transparent"
                startX: 0; startY: leaf.height / 2
                PathCubic {
                    x: leaf.length; y: leaf.height * 0.35
                    control1X: leaf.length * 0.25; control1Y: -leaf.height * 0.15
                    control2X: leaf.length * 0.7; control2Y: 0
                }
                PathCubic {
                    x: 0; y: leaf.height / 2
                    control1X: leaf.length * 0.7; control1Y: leaf.height * 0.95
                    control2X: leaf.length * 0.25; control2Y: leaf.height * 1.05
                }
            }
        }
    }

    readonly property real unit: Math.min(width / 80, height / 160)

    Item {
        width: 80
        height: 160
        scale: ornament.unit
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        transformOrigin: Item.Bottom
        transform: Scale { origin.x: 40; xScale: ornament.mirror ? -1 : 1 }

        Stalk { x: 44; y: 4; thickness: 9; segments: 5; segmentLength: 29.6 }
        Stalk { x: 20; y: 52; thickness: 7; segments: 4; segmentLength: 25 }
        Leaf { x: 52; y: 34; length: 30; rotation: -28 }
        Leaf { x: 52; y: 40; length: 24; rotation: 14; color: ornament.stalkColor }
        Leaf { x: 26; y: 80; length: 26; rotation: -36 }
        Leaf { x: 46; y: 96; length: 28; rotation: 200; color: ornament.stalkColor }
        Leaf { x: 20; y: 106; length: 22; rotation: 214 }
    }
}
