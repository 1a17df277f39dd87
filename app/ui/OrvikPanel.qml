import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// A rounded surface holding a column. `tone`: "paper" (plain card with a hairline), "bamboo"
// (soft green) or "ink" (deep panda ink). Text inside takes the same tone (OrvikText.tone) or
// `textColor`/`mutedColor`.
Rectangle {
    id: panel
    property string tone: "paper"
    property int padding: 20
    property bool ornament: tone !== "paper"
    default property alias content: column.data
    property alias spacing: column.spacing
    readonly property color textColor: OrvikTheme.panelText(tone)
    readonly property color mutedColor: OrvikTheme.panelMuted(tone)

    color: OrvikTheme.panelColor(tone)
    radius: OrvikTheme.radiusLarge - 4
    border.width: tone === "paper" ? 1 : 0
    border.color: OrvikTheme.outline
    clip: ornament
    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding

    OrvikBambooOrnament {
        visible: panel.ornament
        width: 52
        height: Math.min(104, panel.height * 0.8)
        anchors.right: parent.right
        anchors.rightMargin: 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: -10
        opacity: panel.tone === "ink" ? 0.16 : 0.22
        stalkColor: panel.tone === "ink" ? OrvikTheme.bamboo : OrvikTheme.bambooDeep
    }

    ColumnLayout {
        id: column
        spacing: 10
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: panel.padding
    }
}
