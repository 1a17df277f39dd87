import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One line of the privacy center: a small mark and the translated text.
RowLayout {
    id: line
    property string key: ""
    property string iconName: "check"
    objectName: key
    spacing: 12
    Layout.fillWidth: true
    OrvikIcon {
        name: line.iconName
        size: 18
        color: OrvikTheme.primary
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 2
    }
    OrvikText {
        objectName: line.key + "-text"
        text: qsTr(line.key)
        Layout.fillWidth: true
    }
}
