import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Navigation rail of medium and expanded windows: 88 px wide, the paw mark on top.
Rectangle {
    id: rail
    property var tabs: []
    property int selected: 0
    signal select(int index)

    implicitWidth: 88
    color: OrvikTheme.surface

    ColumnLayout {
        anchors.top: parent.top
        anchors.topMargin: 20
        width: parent.width
        spacing: 8
        OrvikPawMark {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
        }
        Repeater {
            model: rail.tabs
            delegate: OrvikNavigationItem {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                Layout.preferredHeight: 72
                objectName: "orvik-tab-" + index
                label: modelData.key
                iconName: modelData.icon
                selected: rail.selected === index
                onClicked: if (!selected) rail.select(index)
            }
        }
    }
}
