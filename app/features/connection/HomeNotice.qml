import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Ui

// The service's home notice: its title (looked up as a key) and an arrow.
Rectangle {
    id: notice
    objectName: "home-notice"
    property string title: ""
    signal opened()

    implicitHeight: row.implicitHeight + 24
    radius: OrvikTheme.radius
    color: area.pressed ? OrvikTheme.mix(OrvikTheme.primarySoft, OrvikTheme.text, 0.06)
                        : OrvikTheme.primarySoft
    Accessible.role: Accessible.Button
    Accessible.name: label.text

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        OrvikIcon { name: "bell"; size: 18; color: OrvikTheme.primary }
        OrvikText {
            id: label
            objectName: "home-notice-title"
            text: notice.title === "" ? "" : qsTr(notice.title)
            color: OrvikTheme.textOnPrimarySoft
            font.weight: Font.DemiBold
            lineHeight: 1
            Layout.fillWidth: true
            // One line here; the notice itself opens in full, and the pointer shows the title.
            elide: Text.ElideRight
            elidesOnPurpose: true
            wrapMode: Text.NoWrap
        }
        OrvikIcon { name: "arrow"; size: 18; color: OrvikTheme.primary }
    }

    OrvikPressArea {
        id: area
        anchors.fill: parent
        ringRadius: notice.radius
        cursorShape: Qt.PointingHandCursor
        hoverEnabled: true
        onClicked: notice.opened()
        ToolTip.visible: containsMouse && label.truncated
        ToolTip.text: label.text
    }
}
