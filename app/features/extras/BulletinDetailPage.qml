import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Extras

// One announcement in the reader; marked read once it has been on display.
Item {
    id: detailPage
    objectName: "bulletin-detail-page"
    // {id, title, content, publishTime}
    property var bulletin: ({})
    readonly property bool shown: visible && Window.window !== null

    BulletinDetailModel {
        id: detail
        bulletinId: detailPage.bulletin.id !== undefined ? Number(detailPage.bulletin.id) : 0
    }
    BusinessActionModel {
        id: readAction
        actionKey: detail.actionKey
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        OrvikTitleBar {
            Layout.fillWidth: true
            title: "noticeDetail"
            onBack: Navigator.pop()
        }
        Item {
            id: readerHost
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        Rectangle {
            objectName: "notice-read-status"
            visible: readAction.message !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(statusColumn.implicitHeight + 24, detailPage.height * 0.3)
            color: OrvikTheme.surface
            border.color: OrvikTheme.outline
            Flickable {
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                contentHeight: statusColumn.implicitHeight
                ColumnLayout {
                    id: statusColumn
                    width: parent.width
                    ActionStatus { actionKey: detail.actionKey }
                    OrvikButton {
                        objectName: "retryMarkRead"
                        visible: readAction.phase === BusinessActionModel.Failed
                        flat: true
                        label: "retryMarkRead"
                        onClicked: detail.retryMarkRead(detailPage.shown)
                    }
                }
            }
        }
    }

    Component.onCompleted: {
        var reader = ScreenRegistry.component("htmlReader")
        if (reader) {
            var item = reader.createObject(readerHost, {
                html: Orvik.tr(bulletin.content || ""),
                title: Orvik.tr(bulletin.title || ""),
                label: bulletin.publishTime && bulletin.publishTime !== "—"
                       ? qsTr("noticeDetail") + " · " + bulletin.publishTime : "noticeDetail"
            })
            if (item)
                item.anchors.fill = readerHost
        }
        // The reader lays its text out at once: the content is on display from here.
        Qt.callLater(function () { detail.markDisplayed(detailPage.shown) })
    }
    onShownChanged: detail.markDisplayed(shown)
}
