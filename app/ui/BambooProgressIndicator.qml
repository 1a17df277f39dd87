import QtQuick
import Velmora.Ui
import QtQuick.Shapes

// The application's progress indicator: a bamboo-green ring with a leaf riding its head.
// Indeterminate by default; set `indeterminate: false` and `value` (0..1) for progress.
Item {
    id: root
    property real size: 36
    property bool indeterminate: true
    property real value: 0
    property bool running: visible
    property color color: OrvikTheme.bambooDeep
    property color leafColor: OrvikTheme.bamboo
    property color trackColor: OrvikTheme.primarySoft
    property real thickness: Math.max(2, size / 10)
    property bool leaf: size >= 24

    implicitWidth: size
    implicitHeight: size

    property real spin: 0
    property real arc: 40
    readonly property real sweep: indeterminate ? arc
                                 : Math.max(0, Math.min(1, value)) * 360
    readonly property real radius: (size - thickness) / 2 - (leaf ? size * 0.08 : 0)

    OrvikShapeSlot {
        anchors.fill: parent
        sourceComponent: Shape {
            antialiasing: true
            ShapePath {
                strokeColor: root.trackColor
                strokeWidth: root.thickness
                fillColor: "transparent"
                PathAngleArc {
                    centerX: root.size / 2; centerY: root.size / 2
                    radiusX: root.radius; radiusY: root.radius
                    startAngle: 0; sweepAngle: 360
                }
            }
        }
    }

    Item {
        anchors.fill: parent
        rotation: root.spin
        OrvikShapeSlot {
            anchors.fill: parent
            visible: root.sweep > 0.5
            sourceComponent: Shape {
                antialiasing: true
                ShapePath {
                    strokeColor: root.color
                    strokeWidth: root.thickness
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc {
                        centerX: root.size / 2; centerY: root.size / 2
                        radiusX: root.radius; radiusY: root.radius
                        startAngle: -90; sweepAngle: root.sweep
                    }
                }
            }
        }
        // The leaf sits on the ring at the arc's head and points along it.
        Item {
            anchors.fill: parent
            rotation: root.sweep
            visible: root.leaf && root.sweep > 0.5
            OrvikShapeSlot {
                x: root.size / 2 - width * 0.1
                y: root.size / 2 - root.radius - height * 0.95
                width: root.size * 0.34
                height: root.size * 0.2
                sourceComponent: Shape {
                    antialiasing: true
                    ShapePath {
                        fillColor: root.leafColor
                        strokeColor: "transparent"
                        startX: 0; startY: 1 * root.size * 0.2
                        PathCubic {
                            x: root.size * 0.34; y: 0
                            control1X: root.size * 0.06; control1Y: 0
                            control2X: root.size * 0.22; control2Y: -root.size * 0.02
                        }
                        PathCubic {
                            x: 0; y: root.size * 0.2
                            control1X: root.size * 0.26; control1Y: root.size * 0.18
                            control2X: root.size * 0.1; control2Y: root.size * 0.24
                        }
                    }
                }
            }
        }
    }

    NumberAnimation on spin {
        from: 0; to: 360; duration: 1400
        loops: Animation.Infinite
        running: root.indeterminate && root.running
    }
    SequentialAnimation on arc {
        loops: Animation.Infinite
        running: root.indeterminate && root.running
        NumberAnimation { from: 40; to: 250; duration: 900; easing.type: Easing.InOutCubic }
        NumberAnimation { from: 250; to: 40; duration: 900; easing.type: Easing.InOutCubic }
    }
}
