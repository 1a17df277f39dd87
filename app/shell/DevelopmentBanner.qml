import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Marks a development build at the top of the shell; a tap lists the environment's notices.
Rectangle {
    id: banner
    objectName: "development-banner"
    // The environment's notices: shown translated, or as they stand when they have no text.
    property var notices: ["velmoraProductionBackendTest"]
    readonly property alias dialog: details

    implicitHeight: visible ? Math.max(36, row.implicitHeight + 12) : 0
    color: OrvikTheme.primarySoft
    Accessible.role: Accessible.Button
    Accessible.name: qsTr("devEnvironmentShort")

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 8
        OrvikIcon {
            name: "info"
            color: OrvikTheme.textOnPrimarySoft
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
        OrvikText {
            Layout.fillWidth: true
            text: qsTr("devEnvironmentShort")
            color: OrvikTheme.textOnPrimarySoft
            role: "small"
            elide: Text.ElideRight
        }
        OrvikIcon {
            name: "expand"
            color: OrvikTheme.textOnPrimarySoft
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }
    }
    TapHandler { onTapped: details.open() }
    Keys.onReturnPressed: details.open()
    Keys.onSpacePressed: details.open()
    activeFocusOnTab: true
    OrvikFocusRing {
        anchors.margins: 2
        shown: banner.activeFocus
    }

    OrvikDialog {
        id: details
        objectName: "environment-details"
        title: qsTr("environmentDetails")
        iconName: "info"
        closable: true
        Repeater {
            model: banner.notices
            OrvikText {
                required property string modelData
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: qsTr(modelData)
            }
        }
    }
}
