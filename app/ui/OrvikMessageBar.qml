import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// One floating message: `key` is translated, `tone` picks the colours and the icon.
Rectangle {
    id: bar
    property string key: ""
    property string tone: "neutral"
    signal dismissRequested()

    readonly property color foreground: tone === "error" ? OrvikTheme.textOnError
                                      : tone === "success" ? OrvikTheme.textOnSuccess
                                      : OrvikTheme.textOnNeutralBar
    color: tone === "error" ? OrvikTheme.error
         : tone === "success" ? OrvikTheme.success : OrvikTheme.neutralBar
    radius: 16
    implicitHeight: Math.max(52, row.implicitHeight + 24)
    implicitWidth: row.implicitWidth + 32

    // A soft drop shadow without shader effects.
    Rectangle {
        z: -1
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: -4
        radius: parent.radius
        color: "#000000"
        opacity: OrvikTheme.dark ? 0.35 : 0.14
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12
        OrvikIcon {
            name: bar.tone === "error" ? "error" : bar.tone === "success" ? "check-circle" : "info"
            color: bar.foreground
            size: 20
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            objectName: "orvik-message-text"
            text: bar.key === "" ? "" : qsTr(bar.key)
            color: bar.foreground
            font.family: OrvikTheme.fontFamily
            font.pixelSize: OrvikTheme.fontBody
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            Layout.fillWidth: true
            Layout.topMargin: 12
            Layout.bottomMargin: 12
        }
        Item {
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            OrvikIcon {
                anchors.centerIn: parent
                name: "close"
                size: 16
                color: bar.foreground
                opacity: 0.8
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: bar.dismissRequested()
            }
        }
    }
}
