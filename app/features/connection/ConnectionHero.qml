import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Connection

// The status card: headline and sub-line beside (or above) the mascot, the main button, and
// while connected the figures block below a divider.
OrvikPanel {
    id: hero
    property bool connected: false
    property string statusKey: "disconnected"
    property string sublineKey: "readyHint"
    property int phase: TunnelPhase.Disconnected
    property string phaseName: "disconnected"   // the mascot's pose
    property bool animated: true
    property real textScale: 1
    property alias mainButton: buttonSlot.data
    property alias figures: figuresSlot.data

    readonly property bool stacked: width < 260 || 14 * textScale > 21
    readonly property real mascotBox: connected ? 104 : 112

    tone: connected ? "bamboo" : "paper"
    // The figures fill the card's lower part; the ornament would sit under them.
    ornament: false
    padding: 20
    spacing: 16

    GridLayout {
        id: grid
        readonly property real half: hero.stacked ? width : (width - columnSpacing) / 2
        Layout.fillWidth: true
        columns: hero.stacked ? 1 : 2
        columnSpacing: 12
        rowSpacing: 12

        ColumnLayout {
            Layout.preferredWidth: grid.half
            Layout.alignment: Qt.AlignVCenter
            spacing: 6
            OrvikText {
                objectName: "connection-status"
                text: qsTr(hero.statusKey)
                role: "title"
                tone: hero.tone
                color: hero.phase === TunnelPhase.Failed ? OrvikTheme.error : hero.textColor
                Layout.fillWidth: true
            }
            OrvikText {
                objectName: "connection-subline"
                text: qsTr(hero.sublineKey)
                tone: hero.tone
                color: hero.mutedColor
                Layout.fillWidth: true
            }
        }
        Item {
            Layout.preferredWidth: grid.half
            Layout.preferredHeight: hero.mascotBox
            OrvikMascot {
                anchors.centerIn: parent
                size: hero.mascotBox
                phase: hero.phaseName
                animated: hero.animated
            }
        }
    }

    ColumnLayout {
        id: buttonSlot
        Layout.fillWidth: true
        spacing: 0
    }

    Rectangle {
        visible: hero.connected
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: OrvikTheme.alpha(hero.textColor, 0.14)
    }

    ColumnLayout {
        id: figuresSlot
        visible: hero.connected
        Layout.fillWidth: true
        spacing: 0
    }
}
