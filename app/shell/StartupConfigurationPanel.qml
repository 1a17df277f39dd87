import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Shown for good when the build lacks service settings: the names, one per line, selectable.
Item {
    id: panel
    objectName: "startup-configuration"
    property var missing: []

    PageBody {
        anchors.fill: parent
        centerVertically: true
        minimumContentHeight: panel.height - 48

        OrvikWordmark {
            Layout.alignment: Qt.AlignHCenter
        }
        OrvikStatePanel {
            Layout.fillWidth: true
            icon: "alert"
            accent: OrvikTheme.error
            title: qsTr("configurationRequired")
            message: qsTr("configurationHint")
            details: panel.missing.join("\n")
        }
        OrvikText {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("tagline")
            role: "small"
        }
    }
}
