import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// A centred panel for states of a screen: an icon (or an `illustration`), the translated title,
// an optional translated message, a progress indicator when `busy`, an optional `action`
// control and optional selectable `details` (shown as they are).
Item {
    id: panel
    property string title: ""
    property string message: ""
    property bool busy: false
    property string icon: ""
    property color accent: OrvikTheme.primary
    property Component illustration: null
    property Component action: null
    property string details: ""
    property int maxWidth: 420

    implicitWidth: Math.min(maxWidth, column.implicitWidth)
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        width: Math.min(panel.maxWidth, panel.width)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        Loader {
            active: panel.illustration !== null
            sourceComponent: panel.illustration
            visible: active
            Layout.alignment: Qt.AlignHCenter
        }
        Rectangle {
            visible: panel.illustration === null && panel.icon !== ""
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 64
            Layout.preferredHeight: 64
            radius: 32
            color: OrvikTheme.alpha(panel.accent, 0.13)
            OrvikIcon { anchors.centerIn: parent; name: panel.icon; size: 30; color: panel.accent }
        }
        OrvikText {
            objectName: "state-title"
            text: panel.title === "" ? "" : qsTr(panel.title)
            role: "title"
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        OrvikText {
            objectName: "state-message"
            text: panel.message === "" ? "" : qsTr(panel.message)
            visible: panel.message !== ""
            color: OrvikTheme.textMuted
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        BambooProgressIndicator {
            objectName: "state-progress"
            visible: panel.busy
            running: panel.busy
            size: 40
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
        }
        Loader {
            active: panel.action !== null
            sourceComponent: panel.action
            visible: active
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
        }
        Rectangle {
            visible: panel.details !== ""
            Layout.fillWidth: true
            Layout.topMargin: 4
            implicitHeight: detailsText.implicitHeight + 24
            radius: OrvikTheme.radiusSmall
            color: OrvikTheme.surfaceMuted
            border.color: OrvikTheme.outline
            TextEdit {
                id: detailsText
                objectName: "state-details"
                anchors.fill: parent
                anchors.margins: 12
                text: panel.details
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                color: OrvikTheme.text
                selectionColor: OrvikTheme.primary
                selectedTextColor: OrvikTheme.textOnPrimary
                font.family: "Noto Sans Mono"
                font.pixelSize: OrvikTheme.fontSmall
            }
        }
    }
}
