import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// A card holding a column; highlighted tints it.
Rectangle {
    id: surface
    property bool highlighted: false
    property int padding: 16
    default property alias content: column.data
    property alias spacing: column.spacing
    // A tappable card opens something: tapped() then fires.
    property bool tappable: false
    signal tapped()
    Layout.fillWidth: true
    color: highlighted ? OrvikTheme.primarySoft : OrvikTheme.surface
    radius: OrvikTheme.radius
    border.width: 1
    border.color: highlighted ? OrvikTheme.alpha(OrvikTheme.primary, 0.35) : OrvikTheme.outline
    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding
    MouseArea {
        anchors.fill: parent
        enabled: surface.tappable
        visible: surface.tappable
        cursorShape: Qt.PointingHandCursor
        onClicked: surface.tapped()
    }
    ColumnLayout {
        id: column
        spacing: 10
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: surface.padding
    }
}
