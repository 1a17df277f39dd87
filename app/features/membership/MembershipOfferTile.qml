import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Membership

// One plan: corner badge, split name, price, struck original price and the daily average.
AbstractButton {
    id: tile
    property var membership: null
    // The plan, one property per role of the plans model.
    required property string offerId
    required property string name
    required property string primary
    required property string secondary
    required property string price
    required property string breakPrice
    required property string averagePrice
    required property string badge
    required property bool selected
    property bool reserveBadge: false

    objectName: "membership-offer-" + offerId
    checkable: false
    hoverEnabled: true
    Accessible.role: Accessible.RadioButton
    Accessible.name: name
    Accessible.checked: selected

    readonly property int motion: OrvikTheme.reducedMotion ? 0 : 160

    implicitHeight: column.implicitHeight + 28

    background: Rectangle {
        radius: OrvikTheme.radius
        color: tile.selected ? OrvikTheme.primarySoft : OrvikTheme.surface
        border.width: tile.selected ? 2 : 1
        border.color: tile.selected ? OrvikTheme.primary
                                    : tile.hovered && tile.enabled ? OrvikTheme.alpha(OrvikTheme.primary, 0.5)
                                                                   : OrvikTheme.outline
        opacity: tile.enabled ? 1 : 0.6
        Behavior on color { ColorAnimation { duration: tile.motion } }
        Behavior on border.color { ColorAnimation { duration: tile.motion } }
        OrvikFocusRing { shown: tile.visualFocus; targetRadius: parent.radius }
    }

    contentItem: Item {
        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            anchors.topMargin: 14
            spacing: 4

            // The badge row keeps its height when some plan has a badge, so tiles align.
            Item {
                Layout.fillWidth: true
                implicitHeight: badgeBox.implicitHeight
                visible: tile.badge !== "" || tile.reserveBadge
                Rectangle {
                    id: badgeBox
                    objectName: "offer-badge-" + tile.offerId
                    visible: tile.badge !== ""
                    implicitHeight: badgeText.implicitHeight + 6
                    width: Math.min(parent.width, badgeText.implicitWidth + 14)
                    radius: height / 2
                    color: OrvikTheme.primary
                    OrvikText {
                        id: badgeText
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, badgeBox.parent.width - 14)
                        text: tile.badge === "" ? " " : tile.badge
                        role: "caption"
                        color: OrvikTheme.textOnPrimary
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    ToolTip.visible: badgeHover.hovered && badgeText.truncated
                    ToolTip.text: tile.badge
                    HoverHandler { id: badgeHover }
                }
            }
            OrvikText {
                Layout.fillWidth: true
                text: tile.primary
                role: "heading"
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            OrvikText {
                Layout.fillWidth: true
                visible: tile.secondary !== ""
                text: tile.secondary
                role: "small"
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 2
                textFormat: Text.RichText
                text: !tile.membership ? "" : tile.membership.priceHtml(tile.price, 26, tile.selected ? 800 : 600,
                                                tile.selected ? OrvikTheme.primaryStrong : OrvikTheme.text)
                font.family: OrvikTheme.fontFamily
                elide: Text.ElideRight
            }
            OrvikText {
                visible: tile.breakPrice !== ""
                text: tile.membership ? tile.membership.priceText(tile.breakPrice) : ""
                role: "small"
                font.strikeout: true
                color: OrvikTheme.textFaint
                Accessible.name: qsTr("originalPrice") + ": " + text
            }
            OrvikText {
                visible: tile.averagePrice !== ""
                Layout.fillWidth: true
                text: qsTr("dailyAverageShort") + ": " + (tile.membership ? tile.membership.priceText(tile.averagePrice) : "")
                role: "caption"
                color: OrvikTheme.textMuted
                wrapMode: Text.Wrap
                Accessible.name: qsTr("dailyAverage") + ": " + (tile.membership ? tile.membership.priceText(tile.averagePrice) : "")
            }
        }
    }
}
