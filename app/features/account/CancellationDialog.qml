import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen

// Asks before the account is deleted. ask() resolves true only on "Confirm"; cancelling,
// dismissing it or opening the cancellation terms count as false.
OrvikDialog {
    id: dialog
    objectName: "cancellation-dialog"
    title: "revokeAccount"
    iconName: "alert"
    accent: OrvikTheme.error

    property var _resolve: null

    function ask() {
        _answer(false)
        var promise = new Promise(function (resolve) { dialog._resolve = resolve })
        open()
        return promise
    }
    function _answer(value) {
        var resolve = _resolve
        _resolve = null
        if (resolve)
            resolve(value)
    }

    onClosed: _answer(false)

    OrvikText {
        objectName: "deleteWarning"
        text: qsTr("deleteWarning")
        color: OrvikTheme.textMuted
        Layout.fillWidth: true
    }
    OrvikButton {
        objectName: "cancellationAgreement"
        label: "cancellationAgreement"
        flat: true
        iconName: "document"
        Layout.alignment: Qt.AlignLeft
        onClicked: {
            dialog.close()
            Navigator.push("/legal/cancellationAgreement")
        }
    }

    actions: [
        Item { Layout.fillWidth: true },
        OrvikButton {
            objectName: "cancellation-cancel"
            label: "cancel"
            secondary: true
            onClicked: dialog.close()
        },
        OrvikButton {
            objectName: "cancellation-confirm"
            label: "confirm"
            destructive: true
            onClicked: { dialog._answer(true); dialog.close() }
        }
    ]
}
