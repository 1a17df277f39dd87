import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Ui
import Velmora.Membership

// Asks for a payment channel: the plan, then the channels the service offers. The first choice
// closes the sheet with that channel's id; closing it otherwise chooses nothing.
Popup {
    id: sheet
    objectName: "payment-channels-sheet"
    property string planName: ""
    property string planPrice: ""
    property bool answered: false
    signal chosen(string channelId)
    signal dismissed()

    function ask(name, price) {
        planName = name
        planPrice = price
        answered = false
        open()
    }

    parent: T.Overlay.overlay
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 560) : 400
    x: parent ? (parent.width - width) / 2 : 0
    // The sheet rests on the bottom edge whatever its height becomes: the channels arrive after
    // it opens and make it taller. The entrance moves only `slide`, so this binding stays live
    // (an animation of y itself would freeze y at the height the sheet had when it started).
    property real slide: 0
    y: parent ? parent.height - height + slide : 0
    height: parent ? Math.min(frame.implicitHeight, parent.height * 0.8) : frame.implicitHeight

    onClosed: if (!answered) dismissed()

    T.Overlay.modal: Rectangle { color: OrvikTheme.scrim }
    enter: Transition {
        NumberAnimation { property: "slide"; from: sheet.height; to: 0
                          duration: OrvikTheme.reducedMotion ? 0 : OrvikTheme.motionStandard
                          easing.type: Easing.OutCubic }
    }
    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -radius
            radius: OrvikTheme.radiusLarge
            color: OrvikTheme.surfaceRaised
            border.color: OrvikTheme.hairline
        }
    }

    contentItem: Flickable {
        id: scroller
        implicitHeight: frame.implicitHeight
        contentHeight: frame.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: frame
            width: scroller.width
            spacing: 12

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                width: 36
                height: 4
                radius: 2
                color: OrvikTheme.outline
            }
            OrvikText {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                text: qsTr("selectPayment")
                role: "heading"
            }
            OrvikPanel {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                padding: 14
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    OrvikMembershipIcon { size: 20 }
                    OrvikText {
                        objectName: "payment-sheet-plan"
                        Layout.fillWidth: true
                        text: sheet.planName + " · " + sheet.planPrice
                        wrapMode: Text.Wrap
                        font.weight: Font.DemiBold
                    }
                }
            }

            Loader {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 20
                active: sheet.opened || sheet.visible
                sourceComponent: channelList
            }
        }
    }

    Component {
        id: channelList
        ColumnLayout {
            spacing: 2
            PaymentChannelsModel { id: channels }

            OrvikStatePanel {
                objectName: "payment-channels-loading"
                visible: channels.phase === PaymentChannelsModel.Loading
                Layout.fillWidth: true
                busy: true
                title: "loading"
            }
            OrvikStatePanel {
                objectName: "payment-channels-error"
                visible: channels.phase === PaymentChannelsModel.Error
                         || (channels.phase === PaymentChannelsModel.Data && channels.channels.count === 0)
                Layout.fillWidth: true
                icon: "alert"
                title: channels.phase === PaymentChannelsModel.Error ? "loadFailedTitle" : ""
                message: channels.phase === PaymentChannelsModel.Error
                         ? (channels.errorKey !== "" ? channels.errorKey : "requestFailed")
                         : "paymentChannelsEmpty"
                action: Component {
                    OrvikButton {
                        objectName: "payment-channels-retry"
                        label: "retry"
                        iconName: "refresh"
                        onClicked: channels.reload()
                    }
                }
            }
            Repeater {
                model: channels.phase === PaymentChannelsModel.Data ? channels.channels : null
                ItemDelegate {
                    id: row
                    required property string channelId
                    required property string name
                    objectName: "payment-channel-" + channelId
                    Layout.fillWidth: true
                    implicitHeight: 56
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: name
                    background: Rectangle {
                        radius: OrvikTheme.radiusSmall
                        color: row.down ? OrvikTheme.surfaceMuted
                                        : row.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.06) : "transparent"
                        OrvikFocusRing { anchors.margins: 0; shown: row.visualFocus; targetRadius: parent.radius }
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        OrvikIcon { name: "wallet"; color: OrvikTheme.primary }
                        OrvikText {
                            Layout.fillWidth: true
                            text: row.name
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                        }
                        OrvikIcon { name: "forward"; size: 18; color: OrvikTheme.textFaint }
                    }
                    onClicked: {
                        if (sheet.answered)
                            return
                        sheet.answered = true
                        sheet.chosen(row.channelId)
                        sheet.close()
                    }
                }
            }
        }
    }
}
