import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// A page's intro in the ink tone: the brand badge, the title and the hint.
OrvikPanel {
    id: hero
    property string titleKey: ""
    property string hintKey: ""
    tone: "ink"
    Layout.fillWidth: true
    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        OrvikHeadBadge {
            size: 44
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            OrvikText {
                objectName: "business-hero-title"
                text: qsTr(hero.titleKey)
                role: "heading"
                tone: "ink"
                Layout.fillWidth: true
            }
            OrvikText {
                text: hero.hintKey === "" ? "" : qsTr(hero.hintKey)
                visible: hero.hintKey !== ""
                role: "small"
                tone: "ink"
                Layout.fillWidth: true
            }
        }
    }
}
