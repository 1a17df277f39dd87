import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Membership

// The membership tab: heading, pinned group chips, the plans of the chosen group with the
// purchase dock, the payment notice, the account's membership card and the legal links.
Item {
    id: membershipPage
    objectName: "membership-page"
    property var page: ({})
    property var params: ({})
    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1

    // The dock's placement, measured after each frame that may have moved it.
    property bool dockFloating: false
    property real dockHeight: 80
    property bool measureScheduled: false

    MembershipModel {
        id: vm
        language: Qt.uiLanguage
        onEntryRequested: Qt.callLater(membershipPage.scrollToStart)
        onChanged: membershipPage.scheduleMeasure()
    }

    function scrollToStart() {
        scroll.contentY = 0
        plansRow.contentX = 0
    }

    function selectGroup(groupId) {
        var offset = scroll.contentY
        if (!vm.selectGroup(groupId))
            return
        Qt.callLater(function () {
            plansRow.contentX = 0
            scroll.contentY = Math.max(0, Math.min(offset, scroll.contentHeight - scroll.height))
        })
    }

    function purchase() {
        var step = vm.beginPurchase()
        if (step === "bind") {
            // The binding page says why, and comes back here to carry on with this purchase.
            Navigator.push("/auth/bind", { "purpose": "purchase" })
            return
        }
        if (step === "sheet")
            channelSheet.ask(vm.selectedName, vm.selectedPrice)
    }

    function scheduleMeasure() {
        if (measureScheduled)
            return
        measureScheduled = true
        Qt.callLater(measureDock)
    }

    function measureDock() {
        measureScheduled = false
        // A page that is not on display (another tab) keeps its placement.
        if (!membershipPage.visible || membershipPage.height <= 0)
            return
        var dockItem = membershipPage.dockFloating ? floatingDock : inlineDock
        if (!scroll || !dockSlot.visible || dockSlot.width <= 0) {
            if (dockFloating)
                dockFloating = false
            return
        }
        var top = scroll.y + scroll.padding + surface.y + dockSlot.y - scroll.contentY
        var h = dockItem.implicitHeight
        var limit = chips.visible ? chips.y + chips.height : 0
        var floats = vm.dockShouldFloat(top, h, limit, membershipPage.height)
        if (floats === dockFloating && Math.abs(h - dockHeight) <= 0.5)
            return
        dockFloating = floats
        dockHeight = h
    }

    onHeightChanged: scheduleMeasure()
    onWidthChanged: scheduleMeasure()

    OrvikRefresh {
        id: refresher
        anchors.fill: parent
        operation: function () { return vm.refresh() }

        PageBody {
            id: scroll
            objectName: "membership-scroll"
            maxWidth: 640
            spacing: 16
            onContentYChanged: membershipPage.scheduleMeasure()
            onContentHeightChanged: membershipPage.scheduleMeasure()

            RowLayout {
                Layout.fillWidth: true
                OrvikText {
                    Layout.fillWidth: true
                    text: qsTr("membership")
                    role: "hero"
                    elide: Text.ElideRight
                }
                OrvikButton {
                    objectName: "membership-orders"
                    flat: true
                    label: "orders"
                    iconName: "receipt"
                    onClicked: Navigator.push("/business/orders")
                }
            }

            // Where the chips sit while the page is at its start; they pin to the top beyond.
            Item {
                id: chipsSlot
                Layout.fillWidth: true
                visible: vm.showChips
                implicitHeight: chips.implicitHeight
            }

            ColumnLayout {
                id: surface
                objectName: "membership-purchase-surface"
                Layout.fillWidth: true
                spacing: 12

                OrvikStatePanel {
                    visible: vm.phase === MembershipModel.Loading
                    Layout.fillWidth: true
                    busy: true
                    title: "loading"
                }
                OrvikStatePanel {
                    objectName: "membership-offers-error"
                    visible: vm.phase === MembershipModel.Error
                    Layout.fillWidth: true
                    icon: "alert"
                    accent: OrvikTheme.error
                    title: "loadFailedTitle"
                    message: vm.errorKey
                    action: Component {
                        OrvikButton {
                            objectName: "retry"
                            label: "retry"
                            iconName: "refresh"
                            onClicked: vm.retryCatalogue()
                        }
                    }
                }
                OrvikStatePanel {
                    objectName: "membership-group-unavailable"
                    visible: vm.requestedGroupMissing
                    Layout.fillWidth: true
                    icon: "info"
                    message: "membershipGroupUnavailable"
                    action: Component {
                        OrvikButton {
                            objectName: "membership-group-retry"
                            label: "retry"
                            iconName: "refresh"
                            onClicked: refresher.start()
                        }
                    }
                }
                OrvikStatePanel {
                    objectName: "membership-empty"
                    visible: vm.noOffers && !vm.requestedGroupMissing
                    Layout.fillWidth: true
                    icon: "inbox"
                    title: "emptyTitle"
                    message: "emptyBody"
                    action: Component {
                        OrvikButton {
                            label: "retry"
                            iconName: "refresh"
                            onClicked: refresher.start()
                        }
                    }
                }

                Flickable {
                    id: plansRow
                    objectName: "membership-horizontal-plans"
                    visible: vm.phase === MembershipModel.Data && vm.plans.count > 0
                    Layout.fillWidth: true
                    implicitHeight: tiles.implicitHeight + 4
                    contentWidth: tiles.implicitWidth
                    contentHeight: tiles.implicitHeight
                    flickableDirection: Flickable.HorizontalFlick
                    interactive: vm.rowScrolls(width, vm.plans.count,
                                                       membershipPage.textScale)
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    ScrollBar.horizontal: ScrollBar { policy: plansRow.interactive ? ScrollBar.AsNeeded
                                                                                   : ScrollBar.AlwaysOff }
                    Row {
                        id: tiles
                        spacing: 8
                        readonly property real tileWidth: vm.tileWidth(plansRow.width,
                                                                               vm.plans.count,
                                                                               membershipPage.textScale)
                        Repeater {
                            id: tileRepeater
                            model: vm.plans
                            MembershipOfferTile {
                                membership: vm
                                width: tiles.tileWidth
                                height: tiles.maxTileHeight
                                reserveBadge: vm.reserveBadge
                                enabled: !vm.busy
                                onClicked: vm.selectOffer(offerId)
                            }
                        }
                        readonly property real maxTileHeight: {
                            var h = 0
                            for (var i = 0; i < tileRepeater.count; ++i) {
                                var t = tileRepeater.itemAt(i)
                                if (t)
                                    h = Math.max(h, t.implicitHeight)
                            }
                            return h
                        }
                    }
                }

                OrvikText {
                    objectName: "membership-plan-description"
                    visible: vm.phase === MembershipModel.Data && vm.selectedDescription !== ""
                    Layout.fillWidth: true
                    text: vm.selectedDescription
                    color: OrvikTheme.textMuted
                    wrapMode: Text.Wrap
                }

                OrvikText {
                    objectName: "membership-message"
                    visible: vm.message !== ""
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: vm.message === "" ? "" : qsTr(vm.message)
                    wrapMode: Text.Wrap
                    font.weight: Font.DemiBold
                }

                // The dock's slot: the dock itself, or an empty box of its height while it floats.
                Item {
                    id: dockSlot
                    objectName: "membership-dock-slot"
                    visible: vm.phase === MembershipModel.Data && vm.selectedOfferId !== ""
                    Layout.fillWidth: true
                    implicitHeight: membershipPage.dockFloating ? membershipPage.dockHeight
                                                                : inlineDock.implicitHeight
                    // Both docks stay built; only one shows (building and tearing them down as
                    // the page scrolls costs frames).
                    MembershipPurchaseDock {
                        id: inlineDock
                        objectName: "membership-purchase-dock"
                        width: parent.width
                        visible: !membershipPage.dockFloating
                        membership: vm
                        textScale: membershipPage.textScale
                        onPurchase: membershipPage.purchase()
                    }
                }
            }

            CollapsibleRow {
                objectName: "membership-payment-notice"
                visible: vm.paymentNotice !== ""
                Layout.fillWidth: true
                title: "paymentNotice"
                preview: vm.paymentNotice
                TextEdit {
                    Layout.fillWidth: true
                    text: vm.paymentNotice
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: OrvikTheme.textMuted
                    selectionColor: OrvikTheme.primary
                    selectedTextColor: OrvikTheme.textOnPrimary
                    font.family: OrvikTheme.fontFamily
                    font.pixelSize: OrvikTheme.fontSmall
                }
            }

            MembershipStatusCard {
                Layout.fillWidth: true
                membership: vm
            }

            Flow {
                objectName: "membership-legal-footer"
                Layout.fillWidth: true
                spacing: 4
                Repeater {
                    model: ["terms", "privacy", "membershipAgreement"]
                    OrvikButton {
                        required property string modelData
                        objectName: "membership-legal-" + modelData
                        flat: true
                        label: modelData
                        onClicked: Navigator.push("/legal/" + modelData)
                    }
                }
            }

            // Room to scroll the end clear of the floating dock.
            Item {
                Layout.fillWidth: true
                implicitHeight: membershipPage.dockFloating ? membershipPage.dockHeight + 16 : 0
            }
        }
    }

    // The chips: in their slot, or pinned under the top once the slot scrolls away.
    Rectangle {
        id: chips
        objectName: "membership-sticky-groups"
        visible: vm.showChips
        // Where the slot is now, in page coordinates (it moves with the content).
        readonly property real slotY: scroll.y + scroll.padding + chipsSlot.y - scroll.contentY
        x: (scroll.width - scroll.columnWidth) / 2 - 4
        y: Math.max(0, slotY)
        width: chipsSlot.width + 8
        implicitHeight: chipFlow.implicitHeight + 12
        height: implicitHeight
        color: y > slotY + 0.5 || slotY <= 0 ? OrvikTheme.background : "transparent"

        readonly property bool equalWidths: chipsSlot.width >= 250 && 14 * membershipPage.textScale <= 22
        Flow {
            id: chipFlow
            x: 4
            y: 6
            width: chipsSlot.width
            spacing: 6
            Repeater {
                id: chipRepeater
                model: vm.groups
                MembershipGroupChip {
                    enabled: !vm.busy
                    width: chips.equalWidths
                           ? (chipFlow.width - (chipRepeater.count - 1) * 6) / Math.max(1, chipRepeater.count)
                           : implicitWidth
                    onClicked: membershipPage.selectGroup(groupId)
                }
            }
        }
    }

    // Horizontal drags anywhere move between groups; taps still reach the controls.
    DragHandler {
        id: swipe
        objectName: "membership-tier-swipe"
        target: null
        enabled: vm.swipeEnabled
        xAxis.enabled: true
        yAxis.enabled: false
        onActiveChanged: {
            if (!active)
                vm.finishSwipe(translation.x, centroid.velocity.x)
        }
    }

    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        height: Math.min(floatingDock.implicitHeight, membershipPage.height * 0.45)
        visible: membershipPage.dockFloating && dockSlot.visible
        Flickable {
            id: floatingScroll
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width - 16, 640)
            height: parent.height
            contentHeight: floatingDock.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            MembershipPurchaseDock {
                id: floatingDock
                objectName: "membership-floating-purchase"
                width: floatingScroll.width
                floating: true
                membership: vm
                textScale: membershipPage.textScale
                onPurchase: membershipPage.purchase()
            }
        }
    }

    Connections {
        target: Navigator
        function onChanged() {
            if (Navigator.location === "/membership" && vm.takeResumedPurchase())
                Qt.callLater(membershipPage.purchase)
        }
    }

    PaymentChannelsSheet {
        id: channelSheet
        onChosen: function (channelId) {
            Orvik.perform(membershipPage, function () { return vm.completePurchase(channelId) })
        }
        onDismissed: vm.cancelPurchase()
    }
}
