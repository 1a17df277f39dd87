import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One line as a card: flag, country and name, the latency badge below. The required properties
// are the line's roles.
Rectangle {
    id: card
    required property string lineId
    required property string primary
    required property string secondary
    required property string iso
    required property var latency       // {status, ms} or null
    property bool selected: false
    signal chosen()
    signal measureRequested()

    objectName: "line-card-" + lineId
    implicitHeight: body.implicitHeight + 28
    radius: OrvikTheme.radius
    color: selected ? OrvikTheme.primarySoft
                    : select.containsMouse ? OrvikTheme.surfaceMuted : OrvikTheme.surface
    border.width: selected ? 1.5 : 1
    border.color: selected ? OrvikTheme.primary : OrvikTheme.outline

    Accessible.role: Accessible.Button
    Accessible.name: secondary ? primary + ", " + secondary : primary
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: card.chosen()

    OrvikPressArea {
        id: select
        objectName: "select-line-" + card.lineId
        ringRadius: card.radius
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.chosen()
    }

    ColumnLayout {
        id: body
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8

        LineFlag {
            iso: card.iso
            size: 36
            selected: card.selected
        }
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            OrvikText {
                objectName: "line-title-" + card.lineId
                text: card.primary
                font.weight: card.selected ? Font.DemiBold : Font.Medium
                color: card.selected ? OrvikTheme.textOnPrimarySoft : OrvikTheme.text
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            OrvikText {
                objectName: "line-subtitle-" + card.lineId
                role: "small"
                visible: text !== ""
                text: card.secondary
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        // Cards of one row share a height: the badges line up at the bottom.
        Item { Layout.fillHeight: true }
        LatencyBadge {
            objectName: "line-latency-" + card.lineId
            reading: card.latency
            roomy: true
            maxWidth: body.width
            alignment: Qt.AlignLeft
            Layout.fillWidth: true
            Layout.leftMargin: -6
            onMeasureRequested: card.measureRequested()
        }
    }
}
