import QtQuick
import Velmora.Ui

// The keyboard focus mark every control shares: a solid ring just outside the parent, in a
// colour that stands out on the surfaces of both themes. Put it inside the control (or its
// background) and bind `shown` to the control's keyboard focus.
Rectangle {
    id: ring
    property bool shown: false
    // The parent's corner radius, so the ring follows its shape.
    property real targetRadius: 0
    readonly property int gap: 3

    objectName: "focus-ring"
    anchors.fill: parent
    anchors.margins: -gap
    radius: targetRadius > 0 ? targetRadius + gap : 0
    color: "transparent"
    border.width: 2
    border.color: OrvikTheme.focusRing
    visible: shown
}
