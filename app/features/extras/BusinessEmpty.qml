import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// An empty list: the brand badge over the translated key.
ColumnLayout {
    id: empty
    property string key: ""
    spacing: 10
    Layout.fillWidth: true
    Layout.topMargin: 16
    Layout.bottomMargin: 16
    OrvikHeadBadge {
        size: 48
        Layout.alignment: Qt.AlignHCenter
    }
    OrvikText {
        objectName: "business-empty"
        text: qsTr(empty.key)
        role: "small"
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
}
