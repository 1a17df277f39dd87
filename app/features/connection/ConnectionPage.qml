import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Connection

// The home tab's page: the notice of blocked traffic after a drop, status card with the main
// button and the figures, the error line, the location, the routing mode and the service's home
// notice.
Item {
    id: connectionPage
    objectName: "connection-page"
    property var params: ({})
    // Incremented on every scroll, for layers that react to scrolling.
    property int scrollCount: 0
    readonly property real textScale: Math.max(1, Qt.application.font.pixelSize > 0
                                               ? Qt.application.font.pixelSize / 14 : 1)

    ConnectionModel {
        id: vm
        page: connectionPage
        onErrorRaised: function (key) { Orvik.showMessage(connectionPage, key, "error") }
    }

    function openNotice() {
        if (vm.noticeUrl !== "") {
            Navigator.push("/activity", { "url": vm.noticeUrl, "title": vm.noticeTitle,
                                          "bridge": true })
        } else {
            noticeDetail.open()
        }
    }

    PageBody {
        id: body
        anchors.fill: parent
        spacing: 16
        onContentYChanged: connectionPage.scrollCount++
        // Sections that load late move the controls too.
        onContentHeightChanged: connectionPage.scrollCount++

        // Header: the brand and the announcements.
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            OrvikPawMark { size: 30 }
            OrvikText {
                text: "Velmora"
                role: "title"
                Layout.fillWidth: true
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
            ToolButton {
                id: noticesButton
                objectName: "notices-button"
                implicitWidth: 44
                implicitHeight: 44
                hoverEnabled: true
                Accessible.name: qsTr("notices")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("notices")
                contentItem: OrvikIcon { name: "bell"; size: 22; color: OrvikTheme.text }
                background: Rectangle {
                    radius: width / 2
                    color: noticesButton.down ? OrvikTheme.alpha(OrvikTheme.primary, 0.16)
                         : noticesButton.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.08)
                         : "transparent"
                    OrvikFocusRing {
                        anchors.margins: 0
                        shown: noticesButton.visualFocus
                        targetRadius: width / 2
                    }
                }
                onClicked: Navigator.push("/business/notices")
            }
        }

        BlockedNotice {
            Layout.fillWidth: true
            visible: vm.trafficBlocked
            unblocking: vm.unblocking
            onReconnectRequested: vm.reconnect()
            onUnblockRequested: vm.unblock()
        }

        ConnectionHero {
            Layout.fillWidth: true
            connected: vm.connected
            statusKey: vm.statusKey
            sublineKey: vm.sublineKey
            phase: vm.phase
            phaseName: vm.phaseName
            animated: connectionPage.visible
            textScale: connectionPage.textScale

            mainButton: OrvikButton {
                objectName: "connection-main-button"
                Layout.fillWidth: true
                label: vm.buttonKey
                iconName: vm.buttonIcon === "progress" ? "" : vm.buttonIcon
                busy: vm.buttonIcon === "progress"
                secondary: vm.phase === TunnelPhase.Connecting || vm.connected
                enabled: vm.buttonEnabled
                onClicked: vm.toggle()
            }

            figures: ConnectionFigures {
                Layout.fillWidth: true
                connection: vm
                textScale: connectionPage.textScale
            }
        }

        RowLayout {
            visible: vm.error !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            spacing: 8
            OrvikIcon {
                name: "error"
                size: 18
                color: OrvikTheme.error
                Layout.alignment: Qt.AlignTop
            }
            OrvikText {
                objectName: "connection-error"
                text: vm.error === "" ? "" : qsTr(vm.error)
                color: OrvikTheme.error
                Layout.fillWidth: true
            }
        }

        LocationCard {
            Layout.fillWidth: true
            automatic: vm.automatic
            name: vm.lineName
            country: vm.lineCountry
            iso: vm.lineIso
            onOpened: Navigator.replace("/lines")
        }

        RoutingModeSelector {
            Layout.fillWidth: true
            globalMode: vm.globalMode
            enabled: vm.modeChangeAllowed
            textScale: connectionPage.textScale
            onChangeRequested: function (global) { vm.chooseMode(global) }
        }

        HomeNotice {
            Layout.fillWidth: true
            visible: vm.noticeTitle !== ""
            title: vm.noticeTitle
            onOpened: connectionPage.openNotice()
        }
    }

    NoticeDetail {
        id: noticeDetail
        anchors.fill: parent
        title: vm.noticeTitle
        html: vm.noticeHtml
    }

    // The service's campaign card, from the extras module: kept clear of the main button and
    // measured again whenever the page scrolls.
    Item {
        id: campaignSpot
        anchors.fill: parent
        Component.onCompleted: {
            var layer = ScreenRegistry.component("campaignLayer")
            if (!layer)
                return
            var item = layer.createObject(campaignSpot, { obstacleKey: "connection-main-button",
                                                           host: connectionPage })
            if (!item)
                return
            item.anchors.fill = campaignSpot
            item.layoutNotifier = Qt.binding(function () { return connectionPage.scrollCount })
        }
    }

    PageQuestionHost {
        questions: vm.questions
        page: connectionPage
    }
}
