import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen

// Who is signed in: the badge, the name (or "Guest"), the id, a sign-in button for a guest, and
// the membership row with the guest's "Link your account" beside it when there is room.
OrvikPanel {
    id: card
    objectName: "account-card"
    required property var account
    property real textScale: 1
    readonly property bool buttonBeside: width >= 290 && 14 * textScale <= 21
    spacing: 14

    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        OrvikHeadBadge { size: 52 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            OrvikText {
                objectName: "account-name"
                text: card.account.guest ? qsTr("guest") : card.account.email
                role: "heading"
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            OrvikText {
                objectName: "account-id"
                text: card.account.idLine
                role: "small"
                elide: Text.ElideMiddle
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }
        OrvikButton {
            objectName: "login"
            visible: card.account.guest
            label: "login"
            secondary: true
            onClicked: Navigator.push("/auth/login")
        }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: OrvikTheme.hairline
    }

    GridLayout {
        Layout.fillWidth: true
        columns: card.buttonBeside ? 2 : 1
        columnSpacing: 12
        rowSpacing: 10
        ItemDelegate {
            id: membershipRow
            objectName: "account-membership"
            Layout.fillWidth: true
            implicitHeight: Math.max(44, membershipContent.implicitHeight + 12)
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            Accessible.name: qsTr(card.account.membershipKey)
            background: Rectangle {
                radius: OrvikTheme.radiusSmall
                OrvikFocusRing { shown: membershipRow.visualFocus; targetRadius: parent.radius }
                color: membershipRow.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.06) : "transparent"
            }
            contentItem: RowLayout {
                id: membershipContent
                spacing: 10
                OrvikIcon {
                    visible: !card.account.guest || !card.buttonBeside
                    name: "badge"
                    color: OrvikTheme.primary
                }
                OrvikText {
                    objectName: "account-membership-text"
                    text: qsTr(card.account.membershipKey)
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                OrvikIcon { name: "forward"; size: 16; color: OrvikTheme.textFaint }
            }
            onClicked: Navigator.push("/membership")
        }
        OrvikButton {
            objectName: "bindAccount"
            visible: card.account.guest
            label: "bindAccount"
            leftPadding: 16
            rightPadding: 16
            Layout.fillWidth: !card.buttonBeside
            onClicked: Navigator.push("/auth/bind")
        }
    }
}
