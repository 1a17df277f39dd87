import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Account

// The account tab: who is signed in with the membership summary, two shortcuts, the service
// rows and the version footer.
Item {
    id: accountPage
    objectName: "account-page"
    property var page: ({})
    property var params: ({})
    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1

    AccountModel { id: vm }

    PageBody {
        id: body
        anchors.fill: parent
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            OrvikPawMark { size: 30 }
            OrvikText {
                objectName: "account-heading"
                text: qsTr("account")
                role: "title"
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
                Layout.fillWidth: true
            }
        }

        AccountCard {
            Layout.fillWidth: true
            account: vm
            textScale: accountPage.textScale
        }

        // Side by side while both fit with their hints on one or two lines.
        GridLayout {
            id: shortcuts
            // Side by side also before the page has its width, so the rows below do not move.
            readonly property bool sideBySide: (body.columnWidth === 0 || body.columnWidth >= 300)
                                               && 14 * accountPage.textScale <= 22
            Layout.fillWidth: true
            columns: sideBySide ? 2 : 1
            columnSpacing: 12
            rowSpacing: 12
            AccountShortcut {
                objectName: "invite"
                key: "invite"
                hint: "inviteEntryHint"
                iconName: "gift"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onOpened: Navigator.push("/business/invite")
            }
            AccountShortcut {
                objectName: "welfare"
                key: "welfare"
                hint: "welfareEntryHint"
                iconName: "spark"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onOpened: Navigator.push("/business/welfare")
            }
        }

        OrvikSectionTitle { title: "accountServices" }
        OrvikPanel {
            Layout.fillWidth: true
            padding: 6
            spacing: 0
            Repeater {
                model: vm.rows
                delegate: AccountRowItem {
                    required property string key
                    required property string rowIcon
                    required property string route
                    required property bool groupStart
                    required property int badge
                    Layout.fillWidth: true
                    rowKey: key
                    iconName: rowIcon
                    separated: groupStart
                    badgeCount: badge
                    onOpened: Navigator.push(route)
                }
            }
        }

        AccountFooter {
            Layout.fillWidth: true
            version: vm.appVersion
        }
    }
}
