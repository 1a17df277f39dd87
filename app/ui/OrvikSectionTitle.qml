import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// A small heading over a group of rows; `title` is a text key.
RowLayout {
    id: section
    property string title: ""
    spacing: 8
    Layout.fillWidth: true
    Layout.topMargin: 8

    Rectangle {
        Layout.preferredWidth: 4
        Layout.preferredHeight: 14
        radius: 2
        color: OrvikTheme.bamboo
    }
    OrvikText {
        text: section.title === "" ? "" : qsTr(section.title)
        role: "heading"
        font.pixelSize: OrvikTheme.fontSmall + 1
        color: OrvikTheme.textMuted
        Layout.fillWidth: true
    }
}
