import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Desktop

// The desktop part of the settings screen: what the window's close button does (said plainly
// when this desktop has no tray to close to), starting at sign-in, and removing the background
// tunnel service.
Item {
    id: section
    objectName: "desktop-settings-section"
    property var page: ({})
    property var params: ({})
    implicitHeight: column.implicitHeight
    implicitWidth: column.implicitWidth

    DesktopSettingsModel { id: settings }

    function removeService() {
        return Promise.resolve(settings.removeBackgroundService()).then(function (result) {
            if (result.key !== "")
                Orvik.showMessage(section, result.key, "success")
        })
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 10

        OrvikSectionTitle {
            objectName: "desktopCloseBehavior"
            title: "desktopCloseBehavior"
        }

        DesktopCloseOption {
            objectName: "desktopCloseToTray"
            label: "desktopCloseToTray"
            iconName: "inbox"
            // Without a tray there is nothing to minimise to: closing quits whatever is stored.
            enabled: settings.trayAvailable
            Accessible.description: settings.trayAvailable ? "" : qsTr("desktopNoTray")
            selected: settings.trayAvailable
                      && settings.closeBehavior === DesktopSettingsModel.MinimizeToTray
            Layout.fillWidth: true
            onChosen: settings.setCloseBehavior(DesktopSettingsModel.MinimizeToTray)
        }
        RowLayout {
            objectName: "desktopNoTray"
            visible: !settings.trayAvailable
            spacing: 8
            Layout.fillWidth: true
            OrvikIcon {
                name: "info"
                size: 18
                color: OrvikTheme.textMuted
                Layout.alignment: Qt.AlignTop
            }
            OrvikText {
                text: qsTr("desktopNoTray")
                role: "small"
                Layout.fillWidth: true
            }
        }

        DesktopCloseOption {
            objectName: "desktopCloseQuit"
            label: "desktopCloseQuit"
            iconName: "power"
            selected: !settings.trayAvailable
                      || settings.closeBehavior === DesktopSettingsModel.QuitApp
            Layout.fillWidth: true
            onChosen: settings.setCloseBehavior(DesktopSettingsModel.QuitApp)
        }

        OrvikSettingsRow {
            objectName: "startAtLogin-row"
            titleKey: "startAtLogin"
            // Where the program waits when it starts at sign-in.
            hintKey: settings.trayAvailable ? "startAtLoginHintTray" : ""
            iconName: "power"
            switchable: true
            switchName: "startAtLogin"
            isOn: settings.startAtLogin
            Layout.fillWidth: true
            onToggledTo: function (on) {
                if (!settings.setStartAtLogin(on))
                    Orvik.showMessage(section, "startAtLoginFailed", "error")
            }
        }

        BusyButton {
            objectName: "desktopStopHelper"
            label: "desktopStopHelper"
            iconName: "trash"
            secondary: true
            Layout.fillWidth: true
            Layout.topMargin: 6
            operation: section.removeService
        }
    }

    PageQuestionHost {
        questions: settings.questions
        page: section
    }
}
