import QtQuick
import Velmora.Ui

// The brand wordmark (240 × 70): the head badge and "Velmora" over a bamboo rule.
Item {
    id: mark
    property color textColor: OrvikTheme.text
    property bool badge: true

    implicitWidth: 240
    implicitHeight: 70

    Item {
        width: 240
        height: 70
        anchors.centerIn: parent
        scale: Math.min(mark.width / 240, mark.height / 70)

        OrvikHeadBadge {
            visible: mark.badge
            size: 58
            x: 2
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: word
            x: mark.badge ? 70 : 10
            y: 6
            text: "Velmora"
            color: mark.textColor
            font.family: OrvikTheme.fontFamily
            font.pixelSize: 38
            font.weight: Font.Black
            font.letterSpacing: -0.5
        }
        Row {
            x: word.x + 2
            y: 55
            spacing: 3
            Repeater {
                model: [44, 36, 28, 20]
                Rectangle {
                    width: modelData
                    height: 5
                    radius: 2.5
                    color: index % 2 === 0 ? OrvikTheme.bambooDeep : OrvikTheme.bamboo
                }
            }
        }
    }
}
