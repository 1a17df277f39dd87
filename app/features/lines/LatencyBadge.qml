import QtQuick
import QtQuick.Controls.Basic
import Velmora.Ui

// The latency of one line. `status` and `text` tell automation what the badge shows; a tap asks
// for a new measurement except while measuring or when no node can be tested.
Item {
    id: badge
    property var reading: null          // {status, ms}; absent counts as pending
    property bool roomy: false          // cards: room for the locked text beside the lock
    property int alignment: Qt.AlignRight
    property real maxWidth: 0           // 0: as wide as the content
    signal measureRequested()

    readonly property string status: reading && reading.status ? reading.status : "pending"
    readonly property int milliseconds: reading && reading.ms !== undefined ? reading.ms : 0
    readonly property string text: status === "measured" ? milliseconds + " ms"
                                  : status === "measuring" ? qsTr("measuringLatency")
                                  : status === "locked" ? qsTr("latencyNodeLocked")
                                  : status === "failed" ? qsTr("latencyUnavailable")
                                  : qsTr("unmeasured")
    readonly property bool tappable: status !== "locked" && status !== "measuring"
    // Narrow rows show the text states without a frame, so "Not measured" fits.
    readonly property bool framed: status === "measured" || maxWidth <= 0 || roomy
    readonly property real padding: framed ? 16 : 4

    implicitWidth: maxWidth > 0 ? Math.min(maxWidth, content.implicitWidth + padding)
                                : content.implicitWidth + padding
    implicitHeight: Math.max(30, pill.height + 4)

    Accessible.role: Accessible.Button
    Accessible.name: status === "locked" ? text : qsTr("measure") + ": " + text
    Accessible.onPressAction: if (tappable) badge.measureRequested()

    Rectangle {
        id: pill
        anchors.verticalCenter: parent.verticalCenter
        x: badge.alignment === Qt.AlignLeft ? 0 : badge.width - width
        height: Math.max(26, content.implicitHeight + 8)
        width: Math.min(content.implicitWidth + badge.padding, badge.width)
        radius: 13
        color: badge.status === "measured" ? OrvikTheme.primarySoft
             : area.containsMouse && badge.tappable ? OrvikTheme.surfaceMuted : "transparent"
        border.width: !badge.framed || badge.status === "measured"
                      || (area.containsMouse && badge.tappable) ? 0 : 1
        border.color: badge.status === "pending" || badge.status === "failed"
                      ? OrvikTheme.hairline : "transparent"

        Row {
            id: content
            anchors.centerIn: parent
            spacing: 4

            // Measuring: a soft placeholder that breathes.
            Rectangle {
                objectName: "latency-placeholder"
                visible: badge.status === "measuring"
                anchors.verticalCenter: parent.verticalCenter
                width: 38
                height: 8
                radius: 4
                color: OrvikTheme.outline
                SequentialAnimation on opacity {
                    running: badge.status === "measuring" && !OrvikTheme.reducedMotion
                    loops: Animation.Infinite
                    NumberAnimation { from: 1; to: 0.35; duration: 600; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 0.35; to: 1; duration: 600; easing.type: Easing.InOutQuad }
                }
            }
            OrvikIcon {
                visible: badge.status === "locked"
                y: Math.max(0, (Math.min(content.height, 26) - height) / 2)
                name: "lock"
                size: 15
                weight: 1.8
                color: OrvikTheme.textMuted
            }
            Text {
                visible: badge.status === "measured"
                anchors.baseline: unit.baseline
                text: badge.milliseconds
                color: OrvikTheme.textOnPrimarySoft
                font.family: OrvikTheme.fontFamily
                font.pixelSize: OrvikTheme.fontBody
                font.weight: Font.DemiBold
            }
            Text {
                id: unit
                visible: badge.status === "measured"
                anchors.verticalCenter: parent.verticalCenter
                text: "ms"
                color: OrvikTheme.textOnPrimarySoft
                font.family: OrvikTheme.fontFamily
                font.pixelSize: OrvikTheme.fontCaption - 1
            }
            Text {
                visible: badge.status === "pending" || badge.status === "failed"
                         || (badge.status === "locked" && badge.roomy)
                anchors.verticalCenter: parent.verticalCenter
                text: badge.text
                color: badge.status === "failed" ? OrvikTheme.error : OrvikTheme.textMuted
                font.family: OrvikTheme.fontFamily
                font.pixelSize: OrvikTheme.fontCaption - 1
                // Cards give the locked text room for two lines; rows cut it short.
                wrapMode: badge.roomy ? Text.WordWrap : Text.NoWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                readonly property real room: badge.maxWidth > 0
                    ? Math.max(0, badge.maxWidth - badge.padding - (badge.status === "locked" ? 19 : 0))
                    : implicitWidth
                width: Math.min(implicitWidth, room)
            }
        }
    }

    // A tab stop only while it can measure.
    OrvikPressArea {
        id: area
        anchors.fill: pill
        ringRadius: height / 2
        activeFocusOnTab: badge.tappable
        hoverEnabled: true
        cursorShape: badge.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (badge.tappable) badge.measureRequested()
    }

    ToolTip.visible: area.containsMouse
    ToolTip.delay: 500
    ToolTip.text: status === "locked" ? text : qsTr("measure")
}
