import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Security

// The network safety check: the score, one card per verdict, a rerun and what the check sends.
Item {
    id: checkPage
    objectName: "security-check-page"
    property var page: ({})
    property var params: ({})

    SecurityCheckModel { id: check }

    // The first run starts once the page has been shown.
    Timer {
        interval: 0
        running: true
        onTriggered: check.run()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: "securityCheck"
            onBack: Navigator.pop()
        }

        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12

            CheckScorePanel {
                Layout.fillWidth: true
                headingKey: check.headingKey
                hasScore: check.hasScore
                score: check.score
            }

            BambooProgressIndicator {
                objectName: "check-progress"
                visible: check.showProgress
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                Layout.bottomMargin: 24
            }

            Repeater {
                model: check.items
                delegate: CheckCard {
                    Layout.fillWidth: true
                    visible: !check.showProgress
                    onRevealToggled: function (id) { check.toggleReveal(id) }
                }
            }

            OrvikButton {
                objectName: "check-rerun"
                label: "checkRerun"
                iconName: "refresh"
                enabled: !check.running
                busy: check.running
                Layout.fillWidth: true
                Layout.topMargin: 4
                onClicked: check.run()
            }

            OrvikText {
                objectName: "check-disclosure"
                text: qsTr("checkDisclosure")
                role: "caption"
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            OrvikText {
                objectName: "check-disclosure-leak"
                text: qsTr("checkDisclosureLeak")
                role: "caption"
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
        }
    }
}
