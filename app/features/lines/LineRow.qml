import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One line as a list row: flag, country and name, and the latency badge at the end (or below
// the text when there is no room beside it). The required properties are the line's roles.
Rectangle {
    id: row
    required property string lineId
    required property string primary
    required property string secondary
    required property string iso
    required property var latency       // {status, ms} or null
    property bool selected: false
    property bool dense: false          // the compact layout
    property bool stacked: false
    property bool divider: false
    signal chosen()
    signal measureRequested()

    objectName: "line-row-" + lineId
    implicitHeight: Math.max(dense ? 48 : 64, body.implicitHeight + (dense ? 12 : 20))
    radius: OrvikTheme.radiusSmall
    color: selected ? OrvikTheme.primarySoft
                    : select.containsMouse ? OrvikTheme.surfaceMuted : "transparent"

    Accessible.role: Accessible.Button
    Accessible.name: secondary ? primary + ", " + secondary : primary
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: row.chosen()

    OrvikPressArea {
        id: select
        objectName: "select-line-" + row.lineId
        ringRadius: row.radius
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.chosen()
    }

    GridLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 12
        anchors.rightMargin: 10
        columns: row.stacked ? 1 : 2
        columnSpacing: 8
        rowSpacing: 4

        RowLayout {
            spacing: row.dense ? 10 : 12
            Layout.fillWidth: true
            LineFlag {
                iso: row.iso
                size: row.dense ? 28 : 36
                selected: row.selected
                Layout.alignment: Qt.AlignVCenter
            }
            ColumnLayout {
                spacing: 0
                Layout.fillWidth: true
                OrvikText {
                    objectName: "line-title-" + row.lineId
                    text: row.primary
                    font.pixelSize: row.dense ? OrvikTheme.fontBody - 1 : OrvikTheme.fontBody
                    font.weight: row.selected ? Font.DemiBold : Font.Medium
                    color: row.selected ? OrvikTheme.textOnPrimarySoft : OrvikTheme.text
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                OrvikText {
                    objectName: "line-subtitle-" + row.lineId
                    role: "small"
                    visible: text !== ""
                    text: row.secondary
                    font.pixelSize: row.dense ? OrvikTheme.fontCaption : OrvikTheme.fontSmall
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
        }

        Item {
            Layout.preferredWidth: row.stacked ? badge.implicitWidth : 80
            Layout.preferredHeight: badge.implicitHeight
            Layout.leftMargin: row.stacked ? (row.dense ? 38 : 48) : 0
            Layout.alignment: row.stacked ? Qt.AlignLeft : Qt.AlignRight | Qt.AlignVCenter
            LatencyBadge {
                id: badge
                objectName: "line-latency-" + row.lineId
                anchors.fill: parent
                maxWidth: row.stacked ? 0 : 80
                alignment: row.stacked ? Qt.AlignLeft : Qt.AlignRight
                reading: row.latency
                onMeasureRequested: row.measureRequested()
            }
        }
    }

    Rectangle {
        visible: row.divider
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: row.dense ? 50 : 60
        anchors.rightMargin: 12
        anchors.bottomMargin: -1
        height: 1
        color: OrvikTheme.hairline
    }
}
