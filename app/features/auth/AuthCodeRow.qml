import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// The e-mail code entry every form shares: the code field and its "send code" button on one line
// at any width; the button keeps its whole text and the field takes the rest. While the cool-down
// runs the button shows the seconds left and keeps the width of its text.
AuthField {
    id: row
    property bool sending: false
    property int cooldown: 0
    signal sendRequested()

    labelKey: "code"
    iconName: "key"

    TextMetrics {
        id: sendMetrics
        font: sendButton.font
        text: qsTr("sendCode")
    }

    trailing: OrvikButton {
        id: sendButton
        objectName: "auth-send-code"
        Layout.preferredHeight: 52
        Layout.preferredWidth: Math.max(implicitWidth,
                                        Math.ceil(sendMetrics.advanceWidth) + leftPadding + rightPadding)
        Layout.minimumWidth: Layout.preferredWidth
        leftPadding: 16
        rightPadding: 16
        secondary: true
        busy: row.sending
        enabled: row.cooldown <= 0 && !row.sending
        label: row.cooldown < 1 ? "sendCode" : row.cooldown + "s"
        onClicked: row.sendRequested()
    }
}
