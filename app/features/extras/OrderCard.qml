import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// One order: heading and price, status and time, the selectable order number with a copy button.
BusinessSurface {
    id: card
    objectName: "order-card"
    required property string orderId
    required property string name
    required property string price
    required property string statusKey
    required property bool paid
    required property string statusIcon
    required property string time
    property real textScale: 1
    signal copyRequested(string text)
    // The price goes under the heading when the card is narrow or the text is large.
    readonly property bool stacked: width < 280 || 14 * textScale > 21

    GridLayout {
        Layout.fillWidth: true
        columns: card.stacked ? 1 : 2
        columnSpacing: 12
        rowSpacing: 6
        BusinessCardHeading {
            text: card.name
            icon: "receipt"
            translate: false
        }
        OrvikText {
            objectName: "order-price"
            text: card.price
            role: "title"
            color: OrvikTheme.primary
            wrapMode: Text.NoWrap
            Layout.alignment: card.stacked ? Qt.AlignLeft : (Qt.AlignRight | Qt.AlignTop)
        }
    }

    Flow {
        Layout.fillWidth: true
        spacing: 10
        BusinessStatus {
            objectName: "order-status"
            key: card.statusKey
            positive: card.paid
            icon: card.statusIcon
        }
        OrvikText {
            objectName: "order-time"
            text: card.time
            role: "small"
            height: 28
            verticalAlignment: Text.AlignVCenter
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: numberRow.implicitHeight + 20
        radius: OrvikTheme.radiusSmall
        color: OrvikTheme.surfaceMuted
        RowLayout {
            id: numberRow
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
            TextEdit {
                objectName: "order-number"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                color: OrvikTheme.text
                selectionColor: OrvikTheme.primary
                selectedTextColor: OrvikTheme.textOnPrimary
                font.family: OrvikTheme.fontFamily
                font.pixelSize: OrvikTheme.fontSmall
                text: qsTr("orderNumber") + "\n" + (card.orderId === "" ? "—" : card.orderId)
            }
            BusinessIconButton {
                objectName: "order-copy"
                visible: card.orderId !== ""
                iconName: "copy"
                tip: "copy"
                onClicked: card.copyRequested(card.orderId)
            }
        }
    }
}
