import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// A pushed screen's title bar: a back control, an optional mark before the title, and the
// translated title on one line with an ellipsis.
Item {
    id: bar
    property string title: ""
    property Component leading: null
    signal back()

    implicitHeight: 52
    implicitWidth: row.implicitWidth

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: 16
        spacing: 4
        ToolButton {
            objectName: "back"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            id: backButton
            contentItem: OrvikIcon { name: "back" }
            background: Item {
                OrvikFocusRing {
                    anchors.margins: 0
                    shown: backButton.visualFocus
                    targetRadius: width / 2
                }
            }
            Accessible.name: qsTr("back")
            onClicked: bar.back()
        }
        Loader {
            active: bar.leading !== null
            visible: active
            sourceComponent: bar.leading
            Layout.alignment: Qt.AlignVCenter
            Layout.rightMargin: 4
        }
        OrvikText {
            objectName: "title-bar-title"
            role: "heading"
            text: bar.title === "" ? "" : qsTr(bar.title)
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
        }
    }
}
