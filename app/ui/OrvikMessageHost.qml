import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// Placed once over the root window's content. Draws the message bar and asks the questions of
// Orvik.confirmAction. It takes no input itself outside the bar and the dialog.
Item {
    id: host
    anchors.fill: parent
    z: 1000

    Component.onCompleted: Orvik.host = host
    Component.onDestruction: {
        if (Orvik.host === host)
            Orvik.host = null
        host._answer(false)
    }

    // --- Messages
    OrvikMessageBar {
        id: bar
        objectName: "orvik-message"
        key: OrvikMessageCenter.key
        tone: OrvikMessageCenter.tone
        width: Math.min(host.width - 32, 520)
        anchors.horizontalCenter: parent.horizontalCenter
        y: host.height - height - 24 + (OrvikMessageCenter.active ? 0 : 16)
        opacity: OrvikMessageCenter.active ? 1 : 0
        visible: opacity > 0
        onDismissRequested: OrvikMessageCenter.dismiss()
        Behavior on opacity { NumberAnimation { duration: OrvikTheme.motionStandard } }
        Behavior on y { NumberAnimation { duration: OrvikTheme.motionStandard; easing.type: Easing.OutCubic } }
    }

    // --- Confirmations
    property var _resolve: null

    function ask(title, message, destructive) {
        _answer(false)   // a newer question replaces an open one
        confirm.title = title
        confirm.message = message
        confirm.destructive = destructive
        var promise = new Promise(function (resolve) { host._resolve = resolve })
        confirm.open()
        return promise
    }

    function _answer(value) {
        var resolve = _resolve
        _resolve = null
        if (resolve)
            resolve(value)
    }

    OrvikDialog {
        id: confirm
        objectName: "orvik-confirm"
        property string message: ""
        property bool destructive: false
        iconName: destructive ? "alert" : "info"
        accent: destructive ? OrvikTheme.error : OrvikTheme.primary

        OrvikText {
            text: confirm.message === "" ? "" : qsTr(confirm.message)
            color: OrvikTheme.textMuted
            visible: confirm.message !== ""
            Layout.fillWidth: true
        }

        actions: [
            Item { Layout.fillWidth: true },
            OrvikButton {
                objectName: "cancel"
                label: "cancel"
                secondary: true
                onClicked: { host._answer(false); confirm.close() }
            },
            OrvikButton {
                objectName: "confirm"
                label: "confirm"
                destructive: confirm.destructive
                onClicked: { host._answer(true); confirm.close() }
            }
        ]
        onClosed: host._answer(false)
    }
}
