import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Account

// What the app keeps on this computer, what it sends and to whom, the full policy, and
// "Clear local data".
Item {
    id: privacyPage
    objectName: "privacy-center-page"
    property var page: ({})
    property var params: ({})

    PrivacyCenterModel { id: vm }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: "privacyCenter"
            onBack: Navigator.pop()
        }

        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 14

            OrvikPageIntro {
                title: "privacyCenter"
                hint: "privacyCenterHint"
            }

            OrvikSectionTitle { title: "privacyOnDevice" }
            OrvikPanel {
                Layout.fillWidth: true
                spacing: 12
                PrivacyLine { key: vm.credentialKey; iconName: "lock" }
                PrivacyLine { key: "privacyOnDeviceInstall"; iconName: "device" }
                PrivacyLine { key: "privacyOnDevicePrefs"; iconName: "layout-comfortable" }
                PrivacyLine { key: "privacyOnDeviceConnection"; iconName: "history" }
                PrivacyLine { key: "privacyOnDeviceProfile"; iconName: "globe" }
            }

            OrvikSectionTitle { title: "privacySent" }
            OrvikPanel {
                Layout.fillWidth: true
                spacing: 12
                PrivacyLine { key: "privacySentAccount"; iconName: "person" }
                PrivacyLine { key: "privacySentDevice"; iconName: "device" }
                PrivacyLine { key: "privacySentPurchase"; iconName: "receipt" }
                PrivacyLine { key: "privacySentConnection"; iconName: "globe" }
            }

            OrvikSectionTitle { title: "privacyThirdParty" }
            OrvikPanel {
                Layout.fillWidth: true
                spacing: 12
                PrivacyLine { key: "privacyThirdPartyCloudflare"; iconName: "shield" }
                PrivacyLine { key: "privacyThirdPartyNone"; iconName: "check-circle" }
            }

            OrvikButton {
                objectName: "privacyReadPolicy"
                label: "privacyReadPolicy"
                iconName: "document"
                secondary: true
                Layout.fillWidth: true
                onClicked: Navigator.push("/legal/privacy")
            }
            BusyButton {
                objectName: "privacyClear"
                label: "privacyClear"
                iconName: "trash"
                destructive: true
                Layout.fillWidth: true
                operation: function () {
                    return Orvik.confirmAction(privacyPage, "privacyClear", "privacyClearConfirm", true)
                        .then(function (ok) {
                            if (!ok)
                                return false
                            return Promise.resolve(vm.clearLocalData()).then(function () { return true })
                        })
                        .then(function (cleared) {
                            if (cleared && OrvikMessageCenter.isShown(privacyPage))
                                Navigator.replace("/welcome")
                        })
                }
            }
        }
    }
}
