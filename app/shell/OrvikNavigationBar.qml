import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Bottom navigation of compact windows: 76 px high, labels always shown.
Rectangle {
    id: bar
    property var tabs: []
    property int selected: 0
    signal select(int index)

    implicitHeight: 76
    color: OrvikTheme.surface
    Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: OrvikTheme.hairline }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: bar.tabs
            delegate: OrvikNavigationItem {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                Layout.fillHeight: true
                objectName: "orvik-tab-" + index
                label: modelData.key
                iconName: modelData.icon
                selected: bar.selected === index
                onClicked: if (!selected) bar.select(index)
            }
        }
    }
}
