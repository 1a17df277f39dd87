import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Shown while the application is offline, with a retry; it opens and collapses by height.
Rectangle {
    id: banner
    objectName: "offline-banner"
    property bool offline: false
    signal retry()

    readonly property real openHeight: Math.max(44, row.implicitHeight + 12)
    implicitHeight: offline ? openHeight : 0
    visible: implicitHeight > 0
    clip: true
    color: OrvikTheme.errorSoft
    Accessible.role: Accessible.AlertMessage
    Accessible.name: offline ? qsTr("offlineBanner") : ""
    // Assistive technology announces changes of this region.
    Accessible.description: "live"

    Behavior on implicitHeight {
        NumberAnimation { duration: OrvikTheme.reducedMotion ? 0 : 200; easing.type: Easing.InOutQuad }
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 8
        OrvikIcon {
            name: "offline"
            color: OrvikTheme.error
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        OrvikText {
            Layout.fillWidth: true
            text: qsTr("offlineBanner")
            color: OrvikTheme.text
            role: "small"
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        OrvikButton {
            objectName: "offlineRetry"
            flat: true
            label: "offlineRetry"
            onClicked: banner.retry()
        }
    }
}
