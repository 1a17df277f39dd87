import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen

// A kind of page this build does not have: an empty title bar and the reason, centred.
Item {
    objectName: "unsupported-page"
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        OrvikTitleBar {
            Layout.fillWidth: true
            onBack: Navigator.pop()
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            OrvikText {
                objectName: "unsupportedOperation"
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 48)
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("unsupportedOperation")
                color: OrvikTheme.textMuted
            }
        }
    }
}
