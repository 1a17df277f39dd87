import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Membership

// The account's membership: the active tiers (or the summary), one line per active membership,
// and the records of the ones that ended.
OrvikPanel {
    id: card
    required property var membership
    objectName: "membership-status"
    tone: "bamboo"
    spacing: 10

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                spacing: 6
                OrvikMembershipIcon { size: 16; color: card.textColor }
                OrvikText {
                    text: "VELMORA"
                    role: "caption"
                    tone: card.tone
                    font.letterSpacing: 2.4
                    font.weight: Font.DemiBold
                }
            }
            OrvikText {
                objectName: "membership-status-title"
                Layout.fillWidth: true
                text: card.membership.statusTitle
                role: "title"
                tone: card.tone
                wrapMode: Text.Wrap
            }
        }
        OrvikHeadBadge { size: 48; Layout.alignment: Qt.AlignTop }
    }
    Repeater {
        model: card.membership.statusLines
        OrvikText {
            required property string modelData
            objectName: "membership-status-line"
            Layout.fillWidth: true
            text: modelData
            tone: card.tone
            wrapMode: Text.Wrap
        }
    }
    CollapsibleRow {
        objectName: "membership-records"
        visible: card.membership.recordLines.length > 0
        Layout.fillWidth: true
        title: "membershipRecords"
        Repeater {
            model: card.membership.recordLines
            OrvikText {
                required property string modelData
                Layout.fillWidth: true
                text: modelData
                role: "small"
                tone: card.tone
                wrapMode: Text.Wrap
            }
        }
    }
}
