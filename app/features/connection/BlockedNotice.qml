import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Shown while the helper keeps traffic blocked after the tunnel dropped unexpectedly: connect
// again, or lift the block.
OrvikPanel {
    id: notice
    objectName: "connection-blocked-notice"
    property bool unblocking: false
    property bool reconnectEnabled: true
    signal reconnectRequested()
    signal unblockRequested()

    padding: 16
    spacing: 12
    border.color: OrvikTheme.error
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message.text

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        OrvikIcon {
            name: "error"
            size: 20
            color: OrvikTheme.error
            Layout.alignment: Qt.AlignTop
        }
        OrvikText {
            id: message
            objectName: "connection-blocked-text"
            text: qsTr("connectionBlockedNotice")
            Layout.fillWidth: true
        }
    }

    GridLayout {
        Layout.fillWidth: true
        columns: notice.width < 280 ? 1 : 2
        columnSpacing: 10
        rowSpacing: 8
        OrvikButton {
            objectName: "connection-blocked-reconnect"
            Layout.fillWidth: true
            label: "connectionBlockedReconnect"
            enabled: notice.reconnectEnabled && !notice.unblocking
            onClicked: notice.reconnectRequested()
        }
        OrvikButton {
            objectName: "connection-blocked-unblock"
            Layout.fillWidth: true
            label: "connectionBlockedUnblock"
            secondary: true
            busy: notice.unblocking
            enabled: !notice.unblocking
            onClicked: notice.unblockRequested()
        }
    }
}
