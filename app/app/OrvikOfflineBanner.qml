import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Shown while the application is offline, with a retry.
Rectangle {
    id: banner
    objectName: "offline-banner"
    property bool offline: false
    signal retry()
    visible: offline
    implicitHeight: visible ? 40 : 0
    color: OrvikTheme.errorSoft
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        OrvikIcon { name: "offline"; color: OrvikTheme.error }
        OrvikText {
            Layout.fillWidth: true
            text: qsTr("offline")
            color: OrvikTheme.text
            elide: Text.ElideRight
        }
        OrvikButton {
            objectName: "offline-retry"
            flat: true
            label: "retry"
            onClicked: banner.retry()
        }
    }
}
