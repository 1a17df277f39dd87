import QtQuick
import QtQuick.Layouts
import Velmora.Ui

Item {
    id: root
    property string scene: "kit"
    property string pose: "idle"
    property int frame: -1

    Loader {
        anchors.fill: parent
        sourceComponent: root.scene === "states" ? states
                       : root.scene === "brand" ? brand
                       : root.scene === "dialog" ? dialog
                       : root.scene === "refresh" ? refreshScene
                       : root.scene === "mascots" ? mascots
                       : root.scene === "pose" ? poseScene : kit
    }

    Component {
        id: kit
        PageBody {
            OrvikWordmark { Layout.alignment: Qt.AlignHCenter }
            OrvikPageIntro { title: "settingsHeroTitle"; hint: "settingsHeroHint" }
            OrvikSectionTitle { title: "connect" }
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                BusyButton { label: "getStarted"; iconName: "arrow"; Layout.fillWidth: true }
                BusyButton { label: "login"; secondary: true; Layout.fillWidth: true }
            }
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                BusyButton { label: "retry"; iconName: "refresh"; busy: true; Layout.fillWidth: true }
                OrvikButton { label: "logout"; destructive: true; iconName: "power"; Layout.fillWidth: true }
                OrvikButton { label: "offlineRetry"; flat: true }
            }
            OrvikSectionTitle { title: "settings" }
            OrvikPanel {
                Layout.fillWidth: true
                OrvikText { text: qsTr("connectionOverview"); role: "heading"; Layout.fillWidth: true }
                OrvikText { text: qsTr("loadingHint"); role: "small"; Layout.fillWidth: true }
            }
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                OrvikPanel {
                    tone: "bamboo"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    OrvikText { text: qsTr("memberHeadline"); role: "heading"; tone: "bamboo"; Layout.fillWidth: true }
                    OrvikText { text: qsTr("memberSubtitle"); role: "small"; tone: "bamboo"; Layout.fillWidth: true }
                }
                OrvikPanel {
                    tone: "ink"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    OrvikText { text: qsTr("inviteHeroTitle"); role: "heading"; tone: "ink"; Layout.fillWidth: true }
                    OrvikText { text: qsTr("inviteHeroHint"); role: "small"; tone: "ink"; Layout.fillWidth: true }
                }
            }
            OrvikSectionTitle { title: "notices" }
            OrvikMessageBar { key: "copied"; tone: "success"; Layout.fillWidth: true }
            OrvikMessageBar { key: "requestFailed"; tone: "error"; Layout.fillWidth: true }
            OrvikMessageBar { key: "codeSent"; Layout.fillWidth: true }
            RowLayout {
                spacing: 20
                Layout.alignment: Qt.AlignHCenter
                BambooProgressIndicator { size: 44 }
                BambooProgressIndicator { size: 44; indeterminate: false; value: 0.65 }
                BambooProgressIndicator { size: 24 }
                OrvikPawMark { size: 40 }
                OrvikHeadBadge { size: 48 }
            }
        }
    }

    Component {
        id: states
        PageBody {
            AsyncPanel { value: ({ loading: true }); Layout.fillWidth: true }
            OrvikPanel {
                Layout.fillWidth: true
                AsyncPanel { value: ({ loading: false, error: { code: -1, key: "networkUnavailable" } }); Layout.fillWidth: true }
            }
            AsyncPanel {
                value: ({ loading: false, data: ["a", "b"] })
                Layout.fillWidth: true
                content: Component {
                    OrvikPanel {
                        tone: "bamboo"
                        OrvikText { text: qsTr("ready"); role: "heading"; Layout.fillWidth: true }
                    }
                }
            }
            EmptyPanel { Layout.fillWidth: true }
            OrvikStatePanel {
                title: "configurationRequired"
                message: "configurationHint"
                icon: "alert"
                details: "API_DOMAINS\nLINUX_APP_KEY"
                Layout.fillWidth: true
            }
        }
    }

    Component {
        id: dialog
        Item {
            OrvikEntryBody {
                anchors.fill: parent
                OrvikWordmark { Layout.alignment: Qt.AlignHCenter }
                OrvikMascot { size: 136; greeting: true; Layout.alignment: Qt.AlignHCenter }
                OrvikText { text: qsTr("welcome"); role: "hero"; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true }
            }
            Component.onCompleted: {
                Orvik.confirmAction(this, "revokeDevice", "Laptop\nlinux\n" + qsTr("revokeDeviceHint"), true)
                Orvik.showMessage(this, "copied", "success")
            }
        }
    }

    Component {
        id: refreshScene
        OrvikRefresh {
            id: refresher
            operation: function () { return new Promise(function () {}) }
            PageBody {
                OrvikPageIntro { title: "noticesHeroTitle"; hint: "noticesHeroHint" }
                EmptyPanel { Layout.fillWidth: true }
            }
            Component.onCompleted: start()
        }
    }

    Component {
        id: mascots
        PageBody {
            GridLayout {
                columns: 3
                columnSpacing: 8
                rowSpacing: 8
                Layout.fillWidth: true
                Repeater {
                    model: [["disconnected", true], ["disconnected", false], ["connecting", false],
                            ["connected", false], ["disconnecting", false], ["failed", false]]
                    OrvikPanel {
                        Layout.fillWidth: true
                        padding: 8
                        OrvikMascot {
                            size: 108
                            phase: modelData[0]
                            greeting: modelData[1]
                            Layout.alignment: Qt.AlignHCenter
                        }
                        OrvikText { text: modelData[0] + (modelData[1] ? " · wave" : ""); role: "caption"; horizontalAlignment: Text.AlignHCenter; Layout.fillWidth: true }
                    }
                }
            }
            RowLayout {
                spacing: 16
                Layout.alignment: Qt.AlignHCenter
                OrvikHeadBadge { size: 72 }
                OrvikPawMark { size: 56 }
                OrvikBambooOrnament { Layout.preferredWidth: 60; Layout.preferredHeight: 120 }
            }
        }
    }

    Component {
        id: brand
        Column {
            spacing: 24
            padding: 24
            OrvikWordmark {}
            OrvikWordmark { width: 480; height: 140 }
            Row {
                spacing: 20
                OrvikHeadBadge { size: 96 }
                OrvikPawMark { size: 96 }
                OrvikBambooOrnament { width: 80; height: 160 }
            }
        }
    }

    Component {
        id: poseScene
        Item {
            OrvikMascot {
                id: mascot
                anchors.fill: parent
                size: Math.min(parent.width, parent.height)
                phase: root.pose === "idle" || root.pose === "wave" ? "disconnected" : root.pose
                greeting: root.pose === "wave"
                animated: root.frame < 0
                onImplicitWidthChanged: {}
            }
            Connections {
                target: mascot.animation
                function onReadyChanged() {
                    if (root.frame >= 0 && mascot.animation.ready)
                        mascot.animation.player.gotoAndStop(root.frame)
                }
            }
        }
    }
}
