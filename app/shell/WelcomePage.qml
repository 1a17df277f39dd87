import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Shell

// Greets a signed-out user: consent to the agreements, then a guest start or the sign-in.
Item {
    id: welcomePage
    objectName: "welcome-page"
    property var page: ({})
    property var params: ({})
    property bool consentTicked: false

    EntryModel { id: entry }

    function start() {
        if (!consentTicked) {
            Orvik.showMessage(welcomePage, "consentRequired", "error")
            return null
        }
        return entry.startAsGuest()
    }

    OrvikEntryBody {
        anchors.fill: parent

        OrvikWordmark { Layout.alignment: Qt.AlignHCenter }
        OrvikMascot {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 136
            Layout.preferredHeight: 136
            size: 136
            phase: "disconnected"
            animated: !OrvikTheme.reducedMotion
        }
        OrvikText {
            objectName: "welcome-title"
            Layout.fillWidth: true
            role: "title"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("welcome")
        }
        OrvikText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("welcomeBody")
            color: OrvikTheme.textMuted
        }

        OrvikPanel {
            Layout.fillWidth: true
            OrvikCheckBox {
                id: consentBox
                objectName: "welcome-consent"
                Layout.fillWidth: true
                label: "consent"
                checked: welcomePage.consentTicked
                onToggled: welcomePage.consentTicked = checked
            }
            Flow {
                Layout.fillWidth: true
                spacing: 4
                OrvikButton {
                    objectName: "terms"
                    flat: true
                    label: "terms"
                    onClicked: Navigator.push("/legal/terms")
                }
                OrvikButton {
                    objectName: "privacy"
                    flat: true
                    label: "privacy"
                    onClicked: Navigator.push("/legal/privacy")
                }
            }
        }

        BusyButton {
            objectName: "welcome-start"
            Layout.fillWidth: true
            label: "getStarted"
            iconName: "arrow"
            operation: welcomePage.start
        }
        OrvikButton {
            objectName: "login"
            Layout.fillWidth: true
            secondary: true
            label: "login"
            onClicked: Navigator.push("/auth/login")
        }
    }
}
