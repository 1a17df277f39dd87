import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Extras

// The service's announcements with the unread count; a card opens the announcement.
BusinessScaffold {
    id: noticesPage
    objectName: "notices-page"
    titleKey: "notices"
    onRefresh: function () { return notices.refresh() }
    intro: Component { BusinessHero { titleKey: "noticesHeroTitle"; hintKey: "noticesHeroHint" } }

    NoticesModel { id: notices }

    AsyncPanel {
        Layout.fillWidth: true
        value: notices.unread
        onRetry: notices.retryUnread()
        content: Component {
            BusinessSurface {
                property var asyncData
                Item {
                    Layout.fillWidth: true
                    implicitHeight: Math.max(unreadLabel.implicitHeight, unreadCount.implicitHeight)
                    OrvikIcon {
                        id: bell
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        name: "bell"
                        size: 22
                        color: OrvikTheme.primary
                    }
                    OrvikText {
                        id: unreadCount
                        objectName: "unread-count"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: String(asyncData)
                        role: "hero"
                        color: OrvikTheme.primary
                        wrapMode: Text.NoWrap
                    }
                    OrvikText {
                        id: unreadLabel
                        anchors.left: bell.right
                        anchors.leftMargin: 12
                        anchors.right: unreadCount.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("unreadNotices")
                    }
                }
            }
        }
    }

    AsyncPanel {
        objectName: "notices-list"
        Layout.fillWidth: true
        value: notices.bulletins
        onRetry: notices.retryBulletins()
        content: Component {
            ColumnLayout {
                property var asyncData
                spacing: 12
                BusinessEmpty {
                    visible: !!asyncData && asyncData.count === 0
                    key: "noNotices"
                }
                Repeater {
                    model: asyncData
                    delegate: BusinessSurface {
                        id: noticeCard
                        objectName: "notice-card"
                        required property var bulletinId
                        required property string title
                        required property string html
                        required property string publishTime
                        Layout.fillWidth: true
                        Accessible.role: Accessible.Button
                        Accessible.name: Orvik.tr(title)
                        tappable: true
                        onTapped: Navigator.push("/business/notices", { "bulletin": {
                                "id": noticeCard.bulletinId, "title": noticeCard.title,
                                "content": noticeCard.html, "publishTime": noticeCard.publishTime } })
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            Rectangle {
                                Layout.preferredWidth: 4
                                Layout.fillHeight: true
                                radius: 2
                                color: OrvikTheme.primary
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                RowLayout {
                                    Layout.fillWidth: true
                                    OrvikText {
                                        objectName: "notice-title"
                                        text: Orvik.tr(noticeCard.title)
                                        role: "heading"
                                        Layout.fillWidth: true
                                    }
                                    OrvikIcon { name: "forward"; size: 18; color: OrvikTheme.textMuted }
                                }
                                RowLayout {
                                    visible: noticeCard.publishTime !== "" && noticeCard.publishTime !== "—"
                                    spacing: 6
                                    OrvikIcon { name: "clock"; size: 14; color: OrvikTheme.textMuted }
                                    OrvikText { text: noticeCard.publishTime; role: "caption" }
                                }
                                OrvikText {
                                    text: notices.plainText(Orvik.tr(noticeCard.html))
                                    role: "small"
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
