import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Account

// Settings: language, appearance, the desktop options, the network, privacy and legal texts,
// the update check, sign-out and account deletion.
Item {
    id: settingsPage
    objectName: "settings-page"
    property var page: ({})
    property var params: ({})
    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1

    SettingsModel { id: vm }

    // The deletion dialog: true only on "Confirm".
    function confirmCancellation() {
        return cancellation.ask()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: "settings"
            onBack: Navigator.pop()
        }

        PageBody {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 14

            OrvikPageIntro {
                title: "settingsHeroTitle"
                hint: "settingsHeroHint"
            }

            OrvikSectionTitle { title: "language" }
            Flow {
                objectName: "language-chips"
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: vm.languages
                    delegate: LanguageChip {
                        required property string languageTag
                        required property string languageName
                        tag: languageTag
                        name: languageName
                        selected: vm.language === languageTag
                        onClicked: vm.chooseLanguage(languageTag)
                    }
                }
            }

            OrvikSectionTitle { title: "theme" }
            GridLayout {
                id: themes
                objectName: "theme-options"
                // Not before the page has its width: the rows below would move once it has.
                readonly property bool stacked: (body.columnWidth > 0 && body.columnWidth < 310)
                                                || 14 * settingsPage.textScale > 20
                Layout.fillWidth: true
                columns: stacked ? 1 : 3
                columnSpacing: 10
                rowSpacing: 10
                Repeater {
                    model: [
                        { mode: "system", value: SettingsModel.System },
                        { mode: "light", value: SettingsModel.Light },
                        { mode: "dark", value: SettingsModel.Dark }
                    ]
                    delegate: ThemeOption {
                        required property var modelData
                        mode: modelData.mode
                        selected: vm.theme === modelData.value
                        Layout.fillWidth: true
                        Layout.preferredWidth: themes.stacked
                                               ? body.columnWidth
                                               : (body.columnWidth - 2 * themes.columnSpacing) / 3
                        onClicked: vm.chooseTheme(modelData.value)
                    }
                }
            }

            OrvikSectionTitle { title: "reduceMotion" }
            OrvikText {
                objectName: "motion-hint"
                Layout.fillWidth: true
                text: qsTr("reduceMotionHint")
                color: OrvikTheme.textMuted
                font.pixelSize: OrvikTheme.fontSmall
                wrapMode: Text.WordWrap
            }
            Flow {
                objectName: "motion-options"
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: [
                        { value: "system", key: "motionSystem" },
                        { value: "on", key: "motionReduce" },
                        { value: "off", key: "motionFull" }
                    ]
                    delegate: LanguageChip {
                        required property var modelData
                        objectName: "motion-" + modelData.value
                        tag: modelData.value
                        name: qsTr(modelData.key)
                        selected: MotionState.preference === modelData.value
                        onClicked: MotionState.setPreference(modelData.value)
                    }
                }
            }

            // The desktop window options, from another module when this build has it.
            Item {
                id: desktopSpot
                objectName: "desktop-settings-spot"
                Layout.fillWidth: true
                implicitHeight: section ? section.implicitHeight : 0
                visible: section !== null
                property Item section: null
                Component.onCompleted: {
                    var type = ScreenRegistry.component("desktopSettingsSection")
                    if (!type)
                        return
                    var item = type.createObject(desktopSpot, {})
                    if (!item)
                        return
                    item.width = Qt.binding(function () { return desktopSpot.width })
                    section = item
                }
            }

            OrvikSectionTitle { title: "settingsNetwork" }
            OrvikPanel {
                objectName: "network-section"
                Layout.fillWidth: true
                padding: 6
                spacing: 0
                OrvikSettingsRow {
                    objectName: "killSwitch-row"
                    titleKey: "killSwitch"
                    hintKey: "killSwitchHint"
                    iconName: "shield"
                    switchable: true
                    switchName: "killSwitch"
                    isOn: vm.killSwitch
                    onToggledTo: function (on) { vm.setKillSwitch(on) }
                }
                OrvikSettingsRow {
                    objectName: "allowLocalNetwork-row"
                    titleKey: "allowLocalNetwork"
                    hintKey: "allowLocalNetworkHint"
                    iconName: "device"
                    switchable: true
                    switchName: "allowLocalNetwork"
                    isOn: vm.allowLocalNetwork
                    // Applied to a tunnel that stands: one change at a time.
                    enabled: !vm.localNetworkBusy
                    onToggledTo: function (on) {
                        Orvik.perform(settingsPage, function () {
                            return vm.setAllowLocalNetwork(on)
                        })
                    }
                }
                OrvikSettingsRow {
                    objectName: "autoConnect"
                    visible: vm.autoConnectSupported
                    titleKey: "autoConnect"
                    iconName: "wifi"
                    onOpened: Navigator.push("/settings/auto-connect")
                }
            }

            OrvikPanel {
                Layout.fillWidth: true
                padding: 6
                spacing: 0
                OrvikSettingsRow {
                    objectName: "privacyCenter"
                    titleKey: "privacyCenter"
                    iconName: "lock"
                    onOpened: Navigator.push("/settings/privacy-center")
                }
                OrvikSettingsRow {
                    objectName: "terms"
                    titleKey: "terms"
                    iconName: "document"
                    onOpened: Navigator.push("/legal/terms")
                }
                OrvikSettingsRow {
                    objectName: "privacy"
                    titleKey: "privacy"
                    iconName: "document"
                    onOpened: Navigator.push("/legal/privacy")
                }
                OrvikSettingsRow {
                    id: updateRow
                    objectName: "checkUpdate"
                    titleKey: "checkUpdate"
                    iconName: "refresh"
                    property bool checking: false
                    enabled: !checking
                    onOpened: {
                        checking = true
                        versionCheck.run(true).then(function () { updateRow.checking = false })
                    }
                }
            }

            BusyButton {
                objectName: "logout"
                label: "logout"
                iconName: "power"
                secondary: true
                Layout.fillWidth: true
                Layout.topMargin: 4
                operation: function () {
                    return Orvik.confirmAction(settingsPage, "logout", "logoutConfirm", false)
                        .then(function (ok) { return ok ? vm.logout() : false })
                }
            }
            BusyButton {
                objectName: "revokeAccount"
                label: "revokeAccount"
                iconName: "trash"
                secondary: true
                destructive: true
                Layout.fillWidth: true
                operation: function () {
                    return settingsPage.confirmCancellation()
                        .then(function (ok) { return ok ? vm.deleteAccount() : false })
                }
            }
            OrvikButton {
                objectName: "agreements"
                label: "agreements"
                flat: true
                Layout.alignment: Qt.AlignHCenter
                onClicked: Navigator.push("/agreements")
            }

            AccountFooter {
                Layout.fillWidth: true
                version: vm.appVersion
            }
        }
    }

    VersionCheck {
        id: versionCheck
        context: settingsPage
    }

    CancellationDialog { id: cancellation }
}
