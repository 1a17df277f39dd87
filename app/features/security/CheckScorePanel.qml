import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// The check's head: the brand badge, the verdict heading with its hint, and the score.
OrvikPanel {
    id: panel
    property string headingKey: "checkRunning"
    property bool hasScore: false
    property int score: 0

    tone: "bamboo"
    padding: 20

    RowLayout {
        Layout.fillWidth: true
        spacing: 16

        OrvikHeadBadge {
            size: 56
            discColor: OrvikTheme.surface
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 4
            OrvikText {
                objectName: "check-heading"
                tone: panel.tone
                role: "heading"
                text: qsTr(panel.headingKey)
                Layout.fillWidth: true
            }
            OrvikText {
                tone: panel.tone
                role: "small"
                text: qsTr("checkHint")
                Layout.fillWidth: true
            }
        }

        ColumnLayout {
            Layout.alignment: Qt.AlignVCenter
            spacing: 0
            OrvikText {
                objectName: "check-score"
                tone: panel.tone
                role: "hero"
                text: panel.hasScore ? String(panel.score) : "--"
                horizontalAlignment: Text.AlignHCenter
                Layout.alignment: Qt.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: qsTr("checkScore") + ": " + text
            }
            OrvikText {
                tone: panel.tone
                role: "caption"
                text: "/ 100"
                visible: panel.hasScore
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }
}
