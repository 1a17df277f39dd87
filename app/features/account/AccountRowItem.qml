import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// One service row of the account tab: icon, title, an optional count badge and the chevron. A
// row that starts a group has a hairline above it.
ItemDelegate {
    id: row
    // Delegates are no tab stops unless asked.
    focusPolicy: Qt.StrongFocus
    property string rowKey: ""
    property string iconName: ""
    property bool separated: false
    property int badgeCount: 0
    signal opened()

    objectName: "account-row-" + rowKey
    hoverEnabled: true
    topInset: separated ? 9 : 0
    topPadding: (separated ? 9 : 0) + 8
    bottomPadding: 8
    implicitHeight: Math.max(52 + topInset, content.implicitHeight + topPadding + bottomPadding)
    Accessible.name: qsTr(rowKey)
    background: Rectangle {
        radius: OrvikTheme.radiusSmall
        OrvikFocusRing { shown: row.visualFocus; targetRadius: parent.radius }
        color: row.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.06) : "transparent"
        Rectangle {
            visible: row.separated
            anchors.bottom: parent.top
            anchors.bottomMargin: 4
            x: 12
            width: parent.width - 24
            height: 1
            color: OrvikTheme.hairline
        }
    }
    contentItem: RowLayout {
        id: content
        spacing: 12
        OrvikIcon { name: row.iconName; color: OrvikTheme.primary }
        OrvikText {
            text: qsTr(row.rowKey)
            Layout.fillWidth: true
        }
        Rectangle {
            objectName: row.rowKey + "-badge"
            visible: row.badgeCount >= 1
            Layout.preferredHeight: 22
            Layout.preferredWidth: Math.max(22, badgeText.implicitWidth + 12)
            radius: 11
            color: OrvikTheme.error
            OrvikText {
                id: badgeText
                objectName: row.rowKey + "-badge-count"
                anchors.centerIn: parent
                text: String(row.badgeCount)
                role: "caption"
                color: OrvikTheme.textOnError
                font.weight: Font.DemiBold
            }
        }
        OrvikIcon { name: "forward"; size: 16; color: OrvikTheme.textFaint }
    }
    onClicked: row.opened()
}
