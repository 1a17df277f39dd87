import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// A rounded chip: an optional icon and the translated key; tinted when positive.
Rectangle {
    id: chip
    property string key: ""
    property bool positive: false
    property string icon: ""
    readonly property color foreground: positive ? OrvikTheme.textOnPrimarySoft : OrvikTheme.textMuted
    implicitWidth: row.implicitWidth + 20
    implicitHeight: Math.max(28, row.implicitHeight + 8)
    Layout.maximumWidth: parent ? parent.width : implicitWidth
    radius: height / 2
    color: positive ? OrvikTheme.primarySoft : OrvikTheme.surfaceMuted
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 6
        OrvikIcon {
            visible: chip.icon !== ""
            name: chip.icon
            size: 14
            color: chip.foreground
        }
        OrvikText {
            objectName: "business-status"
            text: chip.key === "" ? "" : qsTr(chip.key)
            role: "caption"
            color: chip.foreground
            font.weight: Font.DemiBold
            elide: Text.ElideRight
            wrapMode: Text.NoWrap
            Layout.fillWidth: true
        }
    }
}
