import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One routing mode: highlighted and marked when selected; only the other one can be chosen,
// and only while `interactive`.
Rectangle {
    id: option
    property string label: ""
    property string iconName: ""
    property bool selected: false
    property bool interactive: true
    readonly property bool tappable: !selected && interactive
    signal chosen()

    implicitHeight: row.implicitHeight + 24
    radius: OrvikTheme.radius
    color: selected ? OrvikTheme.primarySoft
                    : area.containsMouse && tappable ? OrvikTheme.surfaceMuted : OrvikTheme.surface
    border.width: selected ? 2 : 1
    border.color: selected ? OrvikTheme.primary : OrvikTheme.outline
    opacity: selected || interactive ? 1 : 0.6
    Accessible.role: Accessible.RadioButton
    Accessible.name: qsTr(label)
    Accessible.checked: selected

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        OrvikIcon {
            name: option.selected ? "check-circle" : option.iconName
            size: 20
            color: option.selected ? OrvikTheme.primary : OrvikTheme.textMuted
        }
        OrvikText {
            text: qsTr(option.label)
            font.weight: option.selected ? Font.DemiBold : Font.Normal
            color: option.selected ? OrvikTheme.textOnPrimarySoft : OrvikTheme.text
            lineHeight: 1.1
            Layout.fillWidth: true
        }
    }

    // Both options are tab stops while choosing is allowed; pressing the chosen one does nothing.
    OrvikPressArea {
        id: area
        anchors.fill: parent
        enabled: option.interactive
        ringRadius: option.radius
        cursorShape: option.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (option.tappable) option.chosen()
    }
}
