import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// The launch scene on its opaque light background: the mascot greeting above the wordmark.
Rectangle {
    objectName: "startup-launch"
    color: "#F6F8F3"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 20
        OrvikMascot {
            Layout.alignment: Qt.AlignHCenter
            size: 160
            greeting: true
            animated: !OrvikTheme.reducedMotion
        }
        OrvikWordmark {
            Layout.alignment: Qt.AlignHCenter
            textColor: "#17201A"
        }
        BambooProgressIndicator {
            Layout.alignment: Qt.AlignHCenter
        }
    }
}
