import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// The devices signed in to the account, this one first, with the device policy.
BusinessScaffold {
    id: devicesPage
    objectName: "devices-page"
    titleKey: "devices"
    onRefresh: function () { return devices.refresh() }
    intro: Component { BusinessHero { titleKey: "devicesHeroTitle"; hintKey: "devicesHeroHint" } }

    DevicesModel { id: devices }

    function remove(row, name, platform) {
        var epochBefore = devices.epoch()
        var message = name + "\n" + platform + "\n" + qsTr("revokeDeviceHint")
        return Orvik.confirmAction(devicesPage, "revokeDevice", message, true).then(function (ok) {
            // Only for an answer given while this page is still on display.
            if (!ok || !devicesPage.visible || !devicesPage.Window.window)
                return false
            return Promise.resolve(devices.revoke(row, epochBefore))
        })
    }

    AsyncPanel {
        Layout.fillWidth: true
        visible: phase !== "data" || (result !== undefined && result !== "")
        value: devices.rule
        onRetry: devices.retryRule()
        content: Component {
            BusinessSurface {
                id: ruleCard
                objectName: "device-rule"
                property var asyncData
                property bool open: false
                tappable: true
                onTapped: ruleCard.open = !ruleCard.open
                RowLayout {
                    Layout.fillWidth: true
                    BusinessCardHeading { text: "deviceRule"; icon: "shield" }
                    OrvikIcon {
                        name: "expand"
                        size: 18
                        rotation: ruleCard.open ? 180 : 0
                    }
                }
                OrvikText {
                    objectName: "device-rule-text"
                    visible: ruleCard.open
                    text: ruleCard.asyncData || ""
                    role: "small"
                    Layout.fillWidth: true
                }
            }
        }
    }

    AsyncPanel {
        objectName: "devices-list"
        Layout.fillWidth: true
        value: devices.devices
        onRetry: devices.retryDevices()
        content: Component {
            ColumnLayout {
                property var asyncData
                spacing: 12
                BusinessEmpty {
                    visible: !!asyncData && asyncData.count === 0
                    key: "noDevices"
                }
                Repeater {
                    model: asyncData
                    delegate: BusinessSurface {
                        id: deviceCard
                        objectName: "device-card"
                        required property int index
                        required property string deviceId
                        required property string name
                        required property string platform
                        required property bool showPlatform
                        required property string lastSeen
                        required property bool isSelf
                        required property bool phone
                        highlighted: isSelf
                        Layout.fillWidth: true
                        BusinessCardHeading {
                            text: deviceCard.name === "" ? qsTr("unknownDevice") : deviceCard.name
                            translate: false
                            icon: deviceCard.phone ? "phone" : "device"
                            onTint: deviceCard.highlighted
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            BusinessStatus {
                                visible: deviceCard.isSelf
                                objectName: "current-device"
                                key: "currentDevice"
                                positive: true
                                icon: "check"
                            }
                            OrvikText {
                                visible: deviceCard.showPlatform
                                text: deviceCard.platform
                                role: "small"
                                height: 28
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        OrvikText {
                            text: qsTr("lastActive") + " · " + deviceCard.lastSeen
                            role: "small"
                            Layout.fillWidth: true
                        }
                        BusinessAction {
                            visible: !deviceCard.isSelf && deviceCard.deviceId !== ""
                            buttonObjectName: "device-remove"
                            actionKey: "device:" + deviceCard.deviceId
                            labelKey: "remove"
                            destructive: true
                            onPressed: function () {
                                return devicesPage.remove(deviceCard.index,
                                    deviceCard.name === "" ? qsTr("unknownDevice") : deviceCard.name,
                                    deviceCard.platform)
                            }
                        }
                    }
                }
            }
        }
    }
}
