import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// One setting: a translated title, an optional subtitle and its switch. `toggledTo(on)` asks
// for the change; the switch shows `isOn` as the page's settings have it.
ItemDelegate {
    id: row
    property string titleKey: ""
    property string subtitleKey: ""
    property string iconName: ""
    property bool isOn: false
    property string switchName: ""
    signal toggledTo(bool on)

    Layout.fillWidth: true
    implicitHeight: Math.max(56, content.implicitHeight + 16)
    hoverEnabled: true
    Accessible.name: qsTr(titleKey)
    background: Rectangle {
        radius: OrvikTheme.radiusSmall
        color: row.hovered && row.enabled ? OrvikTheme.alpha(OrvikTheme.primary, 0.06) : "transparent"
    }
    onClicked: row.toggledTo(!row.isOn)

    contentItem: RowLayout {
        id: content
        spacing: 12
        OrvikIcon {
            visible: row.iconName !== ""
            name: row.iconName
            color: row.enabled ? OrvikTheme.primary : OrvikTheme.textFaint
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            OrvikText {
                text: qsTr(row.titleKey)
                opacity: row.enabled ? 1 : 0.55
                Layout.fillWidth: true
            }
            OrvikText {
                objectName: row.switchName + "-subtitle"
                visible: row.subtitleKey !== ""
                text: row.subtitleKey === "" ? "" : qsTr(row.subtitleKey)
                role: "small"
                Layout.fillWidth: true
            }
        }
        OrvikSwitch {
            id: toggle
            objectName: row.switchName
            enabled: row.enabled
            checked: row.isOn
            Accessible.name: qsTr(row.titleKey)
            // The page's settings decide what shows: put the switch back until they change.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(function () { return row.isOn })
                row.toggledTo(wanted)
            }
        }
    }
}
