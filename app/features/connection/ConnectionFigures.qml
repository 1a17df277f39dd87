import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// "Connection at a glance": time, latency and the two rates, two tiles per row (one when the
// text is scaled up).
ColumnLayout {
    id: figures
    objectName: "connection-overview"
    property QtObject connection: null
    property real textScale: 1
    readonly property bool single: 17 * textScale > 26
    readonly property bool hasLatency: connection !== null && connection.latencyMs !== null
                                       && connection.latencyMs !== undefined
    spacing: 10

    OrvikText {
        text: qsTr("connectionOverview")
        role: "heading"
        Layout.fillWidth: true
    }

    Grid {
        id: tiles
        readonly property real cell: figures.single ? width : (width - columnSpacing) / 2
        Layout.fillWidth: true
        columns: figures.single ? 1 : 2
        columnSpacing: 10
        rowSpacing: 10

        ConnectionTile {
            objectName: "connection-time"
            width: tiles.cell
            label: "connectionTime"
            value: figures.connection ? figures.connection.durationText : "—"
        }
        ConnectionTile {
            id: latencyTile
            objectName: "connection-latency"
            width: tiles.cell
            label: "connectionLatency"
            iconName: "refresh"
            value: figures.hasLatency ? figures.connection.latencyMs + " ms" : "—"
            spokenValue: figures.hasLatency ? value : qsTr("latencyUnavailable")
            busy: figures.connection !== null && figures.connection.latencyBusy
            busyLabel: "measuringLatency"
            tappable: !busy
            onTapped: figures.connection.refreshLatency()
        }
        ConnectionTile {
            objectName: "connection-download"
            width: tiles.cell
            label: "download"
            iconName: "arrow"
            iconRotation: 90
            value: figures.connection ? figures.connection.downloadText : "—"
        }
        ConnectionTile {
            objectName: "connection-upload"
            width: tiles.cell
            label: "upload"
            iconName: "arrow"
            iconRotation: -90
            value: figures.connection ? figures.connection.uploadText : "—"
        }
    }
}
