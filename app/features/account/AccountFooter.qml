import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// The paw and "Velmora", two blanks, the application version.
RowLayout {
    id: footer
    property string version: ""
    spacing: 6
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    Item { Layout.fillWidth: true }
    OrvikPawMark { size: 16; color: OrvikTheme.textFaint }
    OrvikText {
        objectName: "app-version"
        text: "Velmora  " + footer.version
        role: "caption"
        wrapMode: Text.NoWrap
    }
    Item { Layout.fillWidth: true }
}
