import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// "Connection access restricted": the service's refusal as received, with "Cancel" and "View
// membership", for every screen whose connection actions are membership-gated. Answers
// answered(id, true) only for "View membership".
OrvikDialog {
    id: dialog
    objectName: "membership-access-dialog"
    property int askId: 0
    property string message: ""
    signal answered(int id, bool view)

    title: "connectionAccessTitle"
    iconName: "lock"

    function ask(id, text) {
        finish(false)
        askId = id
        message = text
        open()
    }
    function dismiss(id) {
        if (id === askId)
            finish(false)
    }
    function finish(view) {
        var id = askId
        askId = 0
        if (id !== 0)
            answered(id, view)
        close()
    }

    onClosed: finish(false)

    OrvikText {
        objectName: "membership-access-text"
        text: dialog.message
        color: OrvikTheme.textMuted
        visible: dialog.message !== ""
        Layout.fillWidth: true
    }

    actions: [
        Item { Layout.fillWidth: true },
        OrvikButton {
            objectName: "cancel"
            label: "cancel"
            secondary: true
            onClicked: dialog.finish(false)
        },
        OrvikButton {
            objectName: "viewMembership"
            label: "viewMembership"
            onClicked: dialog.finish(true)
        }
    ]
}
