import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One destination: the icon, or the animated mascot head in a rounded highlight when selected.
// A tab stop, pressed with Enter or Space too.
OrvikPressArea {
    id: item
    property string label: ""
    property string iconName: ""
    property bool selected: false
    ringRadius: OrvikTheme.radiusSmall
    Accessible.role: Accessible.PageTab
    Accessible.name: qsTr(label)

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 4
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 56
            implicitHeight: 32
            radius: 16
            color: item.selected ? OrvikTheme.primarySoft : "transparent"
            Behavior on color { ColorAnimation { duration: OrvikTheme.motion(220) } }
            OrvikTabAvatar {
                anchors.centerIn: parent
                visible: item.selected
            }
            OrvikIcon {
                anchors.centerIn: parent
                visible: !item.selected
                name: item.iconName
                color: OrvikTheme.textMuted
            }
        }
        OrvikText {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr(item.label)
            color: item.selected ? OrvikTheme.text : OrvikTheme.textMuted
            font.pixelSize: 12
        }
    }
}
