import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Security

// Smart auto-connect: when to connect by itself, and the Wi-Fi networks it leaves alone. Every
// change is saved at once; where the platform has no auto-connect the page says so.
Item {
    id: autoPage
    objectName: "auto-connect-page"
    property var page: ({})
    property var params: ({})

    AutoConnectModel { id: settings }

    function save(operation) {
        return Orvik.perform(autoPage, function () { return operation })
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: "autoConnect"
            onBack: Navigator.pop()
        }

        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12

            OrvikPageIntro {
                title: "autoConnect"
                hint: "autoConnectHint"
            }

            OrvikPanel {
                objectName: "auto-connect-unsupported"
                visible: settings.phase === AutoConnectModel.Unsupported
                tone: "bamboo"
                ornament: false
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    OrvikIcon { name: "info"; color: OrvikTheme.panelText("bamboo"); Layout.alignment: Qt.AlignTop }
                    OrvikText {
                        tone: "bamboo"
                        text: qsTr("autoConnectUnsupported")
                        Layout.fillWidth: true
                    }
                }
            }

            BambooProgressIndicator {
                objectName: "auto-connect-loading"
                visible: settings.phase === AutoConnectModel.Loading
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
            }

            OrvikStatePanel {
                objectName: "auto-connect-load-failed"
                visible: settings.phase === AutoConnectModel.Failed
                icon: "alert"
                accent: OrvikTheme.error
                title: "autoConnectLoadFailed"
                Layout.fillWidth: true
                action: Component {
                    OrvikButton {
                        objectName: "retry"
                        label: "retry"
                        secondary: true
                        onClicked: settings.reload()
                    }
                }
            }

            ColumnLayout {
                objectName: "auto-connect-settings"
                visible: settings.phase === AutoConnectModel.Ready
                enabled: !settings.busy
                Layout.fillWidth: true
                spacing: 12

                OrvikPanel {
                    Layout.fillWidth: true
                    padding: 6
                    spacing: 0
                    AutoConnectSwitchRow {
                        switchName: "auto-connect-enabled"
                        titleKey: "autoConnectEnabled"
                        subtitleKey: settings.configured ? "" : "autoConnectNeedsConnect"
                        iconName: "shield"
                        isOn: settings.enabled
                        enabled: settings.configured
                        onToggledTo: function (on) { autoPage.save(settings.setEnabled(on)) }
                    }
                }

                OrvikSectionTitle { title: "autoConnectWhen" }
                OrvikPanel {
                    Layout.fillWidth: true
                    padding: 6
                    spacing: 0
                    AutoConnectSwitchRow {
                        switchName: "auto-connect-wifi"
                        titleKey: "autoConnectWifi"
                        iconName: "wifi"
                        isOn: settings.wifi
                        onToggledTo: function (on) { autoPage.save(settings.setWifi(on)) }
                    }
                    AutoConnectSwitchRow {
                        switchName: "auto-connect-cellular"
                        titleKey: "autoConnectCellular"
                        iconName: "phone"
                        isOn: settings.cellular
                        onToggledTo: function (on) { autoPage.save(settings.setCellular(on)) }
                    }
                }

                OrvikSectionTitle { title: "autoConnectTrusted" }
                OrvikText {
                    text: qsTr("autoConnectTrustedHint")
                    role: "small"
                    Layout.fillWidth: true
                }
                OrvikPanel {
                    Layout.fillWidth: true
                    padding: 6
                    spacing: 0
                    Repeater {
                        model: settings.trusted
                        delegate: RowLayout {
                            id: trustedRow
                            required property string name
                            required property int index
                            objectName: "auto-connect-trusted-" + index
                            Layout.fillWidth: true
                            Layout.leftMargin: 12
                            spacing: 12
                            OrvikIcon { name: "wifi"; color: OrvikTheme.textMuted }
                            OrvikText {
                                objectName: "auto-connect-trusted-name-" + trustedRow.index
                                text: trustedRow.name
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                            ToolButton {
                                objectName: "auto-connect-remove-" + trustedRow.index
                                Layout.preferredWidth: 44
                                Layout.preferredHeight: 44
                                contentItem: OrvikIcon { name: "trash"; size: 18; color: OrvikTheme.textMuted }
                                background: null
                                ToolTip.visible: hovered
                                ToolTip.text: qsTr("autoConnectRemoveWifi")
                                Accessible.name: qsTr("autoConnectRemoveWifi") + " " + trustedRow.name
                                onClicked: autoPage.save(settings.removeTrusted(trustedRow.index))
                            }
                        }
                    }
                    ItemDelegate {
                        id: addRow
                        objectName: "auto-connect-add-wifi"
                        Layout.fillWidth: true
                        implicitHeight: 52
                        Accessible.name: qsTr("autoConnectAddWifi")
                        background: Rectangle {
                            radius: OrvikTheme.radiusSmall
                            color: addRow.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.06) : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            OrvikIcon { name: "plus"; color: OrvikTheme.primary }
                            OrvikText {
                                text: qsTr("autoConnectAddWifi")
                                color: OrvikTheme.primary
                                font.weight: Font.DemiBold
                                Layout.fillWidth: true
                            }
                        }
                        onClicked: nameDialog.ask()
                    }
                }
            }
        }
    }

    // Asks for a Wi-Fi name to trust.
    OrvikDialog {
        id: nameDialog
        objectName: "auto-connect-name-dialog"
        title: "autoConnectAddWifi"
        iconName: "wifi"

        function ask() {
            nameField.text = ""
            open()
            nameField.forceActiveFocus()
        }
        function accept() {
            const name = nameField.text
            close()
            autoPage.save(settings.addTrusted(name))
        }

        TextField {
            id: nameField
            objectName: "auto-connect-name-field"
            Layout.fillWidth: true
            placeholderText: qsTr("autoConnectAddWifi")
            maximumLength: 64
            font.family: OrvikTheme.fontFamily
            font.pixelSize: OrvikTheme.fontBody
            color: OrvikTheme.text
            placeholderTextColor: OrvikTheme.textFaint
            Accessible.name: qsTr("autoConnectAddWifi")
            onAccepted: nameDialog.accept()
            background: Rectangle {
                implicitHeight: OrvikTheme.controlHeight
                radius: OrvikTheme.radiusSmall
                color: OrvikTheme.surface
                border.color: nameField.activeFocus ? OrvikTheme.primary : OrvikTheme.outline
                border.width: nameField.activeFocus ? 2 : 1
            }
        }

        actions: [
            Item { Layout.fillWidth: true },
            OrvikButton {
                objectName: "cancel"
                label: "cancel"
                flat: true
                onClicked: nameDialog.close()
            },
            OrvikButton {
                objectName: "auto-connect-name-confirm"
                label: "confirm"
                enabled: nameField.text.trim() !== ""
                onClicked: nameDialog.accept()
            }
        ]
    }
}
