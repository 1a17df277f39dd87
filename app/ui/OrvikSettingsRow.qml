import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// A row of the settings: icon, title and optional hint (keys), then a chevron, or a switch when
// `switchable`. `toggledTo(on)` asks for a change; the switch shows `isOn` as the page has it.
ItemDelegate {
    id: row
    property string titleKey: ""
    property string hintKey: ""
    property string iconName: ""
    property bool switchable: false
    property bool isOn: false
    property string switchName: ""
    property color accent: OrvikTheme.primary
    signal opened()
    signal toggledTo(bool on)

    Layout.fillWidth: true
    implicitHeight: Math.max(52, content.implicitHeight + 16)
    hoverEnabled: true
    // Delegates are no tab stops unless asked.
    focusPolicy: Qt.StrongFocus
    Accessible.name: qsTr(titleKey)
    background: Rectangle {
        radius: OrvikTheme.radiusSmall
        color: row.hovered ? OrvikTheme.alpha(row.accent, 0.06) : "transparent"
        OrvikFocusRing {
            anchors.margins: 0
            shown: row.visualFocus
            targetRadius: parent.radius
        }
    }
    onClicked: row.switchable ? row.toggledTo(!row.isOn) : row.opened()

    contentItem: RowLayout {
        id: content
        spacing: 12
        OrvikIcon {
            visible: row.iconName !== ""
            name: row.iconName
            color: row.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            OrvikText {
                text: qsTr(row.titleKey)
                color: row.accent === OrvikTheme.primary ? OrvikTheme.text : row.accent
                Layout.fillWidth: true
            }
            OrvikText {
                visible: row.hintKey !== ""
                text: row.hintKey === "" ? "" : qsTr(row.hintKey)
                role: "small"
                Layout.fillWidth: true
            }
        }
        OrvikSwitch {
            id: toggle
            objectName: row.switchName
            visible: row.switchable
            checked: row.isOn
            // The row is the tab stop; Space on it toggles as a press on the switch does.
            focusPolicy: Qt.NoFocus
            Accessible.name: qsTr(row.titleKey)
            // The page's state decides what shows: put the switch back until it changes.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(function () { return row.isOn })
                row.toggledTo(wanted)
            }
        }
        OrvikIcon {
            visible: !row.switchable
            name: "forward"
            size: 16
            color: OrvikTheme.textFaint
        }
    }
}
