import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// A choice in a picker sheet: leading visual, title, optional subtitle or count; highlighted
// when it is the current value.
Rectangle {
    id: choice
    property string title: ""
    property string subtitle: ""
    property string trailing: ""
    property bool current: false
    default property alias leading: lead.data
    signal tapped()

    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(56, content.implicitHeight + 16)
    radius: OrvikTheme.radiusSmall
    color: current ? OrvikTheme.primarySoft : area.containsMouse ? OrvikTheme.surfaceMuted : "transparent"

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.checkable: true
    Accessible.checked: current
    Accessible.onPressAction: choice.tapped()

    OrvikPressArea {
        id: area
        anchors.fill: parent
        ringRadius: choice.radius
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: choice.tapped()
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 12
        spacing: 12
        Item {
            id: lead
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
            Layout.preferredWidth: implicitWidth
            Layout.preferredHeight: implicitHeight
        }
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            OrvikText {
                text: choice.title
                font.weight: choice.current ? Font.DemiBold : Font.Medium
                color: choice.current ? OrvikTheme.textOnPrimarySoft : OrvikTheme.text
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            OrvikText {
                role: "small"
                visible: text !== ""
                text: choice.subtitle
                Layout.fillWidth: true
            }
        }
        OrvikText {
            visible: text !== ""
            role: "small"
            text: choice.trailing
            wrapMode: Text.NoWrap
        }
        OrvikIcon {
            visible: choice.current
            name: "check"
            size: 18
            color: OrvikTheme.primary
        }
    }
}
