import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Membership

// The selected plan's name and price with the purchase button. Flat inline; raised, tinted and
// outlined when it floats over the page.
Rectangle {
    id: dock
    required property var membership
    property bool floating: false
    property real textScale: 1
    signal purchase()

    implicitHeight: column.implicitHeight + (floating ? 24 : 8)
    radius: floating ? OrvikTheme.radiusLarge : 0
    color: floating ? OrvikTheme.alpha(OrvikTheme.surfaceRaised, 0.97) : "transparent"
    border.width: floating ? 1 : 0
    border.color: OrvikTheme.outline

    readonly property string name: membership.selectedName
    readonly property string priceHtml: membership.priceHtml(membership.selectedPriceRaw, 22, 700,
                                                             OrvikTheme.text)
    // One line when it fits at a moderate text size.
    readonly property bool oneLine: width >= 260 && 14 * textScale <= 19
                                    && nameProbe.implicitWidth + priceProbe.implicitWidth + 12
                                       <= width - 2 * column.anchors.margins

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: dock.floating ? 12 : 0
        anchors.topMargin: dock.floating ? 12 : 4
        spacing: 10

        Rectangle {
            visible: !dock.floating
            Layout.fillWidth: true
            implicitHeight: 1
            color: OrvikTheme.hairline
        }
        GridLayout {
            objectName: "membership-purchase-summary"
            Layout.fillWidth: true
            columns: dock.oneLine ? 2 : 1
            columnSpacing: 12
            rowSpacing: 2
            OrvikText {
                id: nameText
                Layout.fillWidth: true
                text: dock.name
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
                Accessible.name: qsTr("selected") + " · " + dock.name
            }
            Text {
                objectName: "membership-purchase-price"
                textFormat: Text.RichText
                text: dock.priceHtml
                font.family: OrvikTheme.fontFamily
                Layout.alignment: dock.oneLine ? Qt.AlignRight | Qt.AlignVCenter : Qt.AlignLeft
                Accessible.name: dock.membership.selectedPrice
            }
        }
        OrvikButton {
            objectName: "membership-purchase"
            Layout.fillWidth: true
            label: dock.membership.busy ? "requestInProgress" : "subscribe"
            iconName: dock.membership.busy ? "ellipsis" : "arrow"
            enabled: !dock.membership.busy
            onClicked: dock.purchase()
        }
    }

    // Measure both texts on one line without affecting the layout.
    OrvikText { id: nameProbe; visible: false; text: dock.name; font.weight: Font.DemiBold }
    Text { id: priceProbe; visible: false; textFormat: Text.RichText; text: dock.priceHtml
           font.family: OrvikTheme.fontFamily }
}
