import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Account

// The update check and its dialog. run(true) is the settings screen's check: failures and "up
// to date" are shown; run(false) is the silent one at start, which shows only an update. A
// forced update's dialog has no "Cancel" and stays until the app is updated.
Item {
    id: versionCheck
    // The screen on whose behalf it runs; messages show only while it is shown.
    property Item context: null

    function run(manual) {
        if (manual)
            return Orvik.perform(versionCheck.context, function () { return vm.check(true) })
        vm.check(false)
        return Promise.resolve(true)
    }

    VersionCheckModel {
        id: vm
        onOffered: {
            linkError.key = ""
            dialog.open()
        }
        onUpToDate: Orvik.showMessage(versionCheck.context, "upToDate", "success")
    }

    OrvikDialog {
        id: dialog
        objectName: "update-dialog"
        width: Math.min(528, (parent ? parent.width : 528) - 40)
        closePolicy: vm.forced ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                Layout.alignment: Qt.AlignTop
                radius: 18
                color: OrvikTheme.alpha(OrvikTheme.primary, 0.14)
                OrvikIcon { anchors.centerIn: parent; name: "spark"; color: OrvikTheme.primary; size: 20 }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                OrvikText {
                    objectName: "update-title"
                    text: vm.title === "" ? qsTr("updateAvailable") : vm.title
                    role: "title"
                    Layout.fillWidth: true
                }
                OrvikText {
                    objectName: "update-version"
                    visible: vm.latestVersion !== ""
                    text: vm.latestVersion
                    role: "small"
                    Layout.fillWidth: true
                }
            }
        }

        // The notes in the web module's reader, through the registry.
        Item {
            id: notes
            objectName: "update-notes"
            visible: vm.contentHtml !== ""
            Layout.fillWidth: true
            Layout.preferredWidth: 480
            Layout.preferredHeight: Math.round(0.36 * (versionCheck.Window.height > 0
                                                        ? versionCheck.Window.height : 740))
            property Item reader: null
            Connections {
                target: vm
                function onOfferChanged() { notes.show() }
            }
            function show() {
                if (!reader) {
                    var type = ScreenRegistry.component("htmlReader")
                    if (!type)
                        return
                    reader = type.createObject(notes, { padding: 4, label: "updateAvailable" })
                    if (!reader)
                        return
                    reader.anchors.fill = notes
                }
                reader.html = vm.contentHtml
            }
        }

        OrvikText {
            objectName: "update-link-error"
            property string key: ""
            id: linkError
            visible: key !== ""
            text: key === "" ? "" : qsTr(key)
            color: OrvikTheme.error
            Layout.fillWidth: true
        }

        actions: [
            Item { Layout.fillWidth: true },
            OrvikButton {
                objectName: "update-cancel"
                visible: !vm.forced
                label: "cancel"
                secondary: true
                onClicked: dialog.close()
            },
            OrvikButton {
                objectName: "update"
                label: "update"
                onClicked: {
                    linkError.key = ""
                    vm.openDownload().then(function () {}, function (failure) {
                        linkError.key = failure.key
                    })
                }
            }
        ]
    }
}
