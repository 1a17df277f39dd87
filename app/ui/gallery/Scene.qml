import QtQuick
import QtQuick.Layouts
import Velmora.Ui

Item {
    id: root
    property string scene: "kit"
    property string pose: "idle"
    property int frame: -1
    property string outPath: ""

    Loader {
        anchors.fill: parent
        sourceComponent: root.scene === "states" ? states
                       : root.scene === "brand" ? brand
                       : root.scene === "dialog" ? dialog
                       : root.scene === "refresh" ? refreshScene
                       : root.scene === "mascots" ? mascots
                       : root.scene === "pose" && root.pose === "launch" ? launchScene
                       : root.scene === "pose" ? poseScene
                       : root.scene === "export" ? exportScene : kit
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
            Timer {
                running: true
                interval: 50
                onTriggered: {
                    Orvik.confirmAction(parent, "revokeDevice", "Laptop\nlinux\n" + qsTr("revokeDeviceHint"), true)
                    Orvik.showMessage(parent, "copied", "success")
                }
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
                        mascot.animation.showFrame(root.frame)
                }
            }
        }
    }

    Component {
        id: launchScene
        OrvikAnimation {
            id: launch
            source: "qrc:/assets/animations/orvik-launch.json"
            wanted: root.frame < 0
            Timer {
                running: launch.ready && root.frame >= 0
                interval: 100
                onTriggered: launch.position = root.frame / 245
            }
        }
    }

    // Renders the bitmap brand assets: velmora-ui-gallery --scene export --out <assets dir>
    Component {
        id: exportScene
        Item {
            id: sheet
            readonly property var jobs: [
                [wordmark, "animations/orvik-native-brand.png"],
                [branding, "animations/orvik-launch-branding.png"],
                [hero, "brand/orvik-hero.png"],
                [head, "animations/orvik-nav-head.png"],
                [head, "brand/orvik-head.png"],
                [paw, "brand/orvik-paw.png"],
            ]
            OrvikWordmark { id: wordmark; width: 720; height: 210; textColor: "#17201A" }
            Item {
                id: branding
                y: 220; width: 720; height: 300
                OrvikWordmark { width: 480; height: 140; textColor: "#17201A"; badge: false; anchors.centerIn: parent }
            }
            Item {
                id: hero
                y: 530; width: 480; height: 480
                OrvikBambooOrnament { x: 10; y: 120; width: 150; height: 330 }
                OrvikBambooOrnament { x: 330; y: 60; width: 180; height: 400; mirror: true }
                OrvikMascot { size: 340; animated: false; anchors.centerIn: parent; anchors.verticalCenterOffset: 40 }
            }
            OrvikHeadBadge { id: head; x: 500; y: 530; size: 192 }
            OrvikPawMark { id: paw; x: 500; y: 740; size: 192; color: "#2F7D4E" }
            Timer {
                running: true
                interval: 400
                onTriggered: {
                    sheet.jobs.forEach(function (job) {
                        job[0].grabToImage(function (result) {
                            result.saveToFile(root.outPath + "/" + job[1])
                        })
                    })
                }
            }
        }
    }
}
