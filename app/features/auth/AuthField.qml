import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora.Ui

// One input of the sign-in form. The label sits inside the field with a leading icon unless it
// does not fit (or large text makes it crowded); then it stands above and the field is bare.
// `trailing` holds a control on the same line as the box (the code row's send button); the box
// takes the rest of the width and the control lines up with the box, never with the label.
// A plain column (not a layout): it re-stacks reliably when the label above comes and goes
// while the page is still being arranged.
Column {
    id: field
    property string labelKey: ""
    property string iconName: ""
    property bool secret: false
    property bool revealed: false
    property string error: ""
    property int actionKey: Qt.EnterKeyDone
    property alias text: input.text
    property alias input: input
    property alias trailing: trailingSlot.data
    signal accepted()

    readonly property real reserve: (secret ? 132 : 84)
                                    + (trailingSlot.visible ? trailingSlot.implicitWidth + 8 : 0)
    readonly property bool crowded: width > 0 && labelMetrics.advanceWidth > width - reserve
                                    || scaled16 > 20
    // Text scale of the platform: 16-pixel text in the user's font size.
    readonly property real scaled16: 16 * Math.max(1, Qt.application.font.pixelSize > 0
                                                   ? Qt.application.font.pixelSize / 14 : 1)
    spacing: 4

    TextMetrics { id: labelMetrics; font.pixelSize: 16; text: qsTr(field.labelKey) }

    OrvikText {
        objectName: field.objectName + "-label"
        visible: field.crowded
        role: "small"
        text: qsTr(field.labelKey)
        width: field.width
        wrapMode: Text.Wrap
    }
    RowLayout {
        width: field.width
        spacing: 8
        Rectangle {
            objectName: field.objectName + "-box"
            Layout.fillWidth: true
            Layout.minimumWidth: 96
            implicitHeight: 52
            radius: 14
            color: OrvikTheme.surface
            border.width: input.activeFocus ? 2 : 1
            border.color: field.error !== "" ? OrvikTheme.error
                          : input.activeFocus ? OrvikTheme.primary : OrvikTheme.outline
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 6
                spacing: 10
                OrvikIcon {
                    visible: !field.crowded && field.iconName !== ""
                    name: field.iconName
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 20
                }
                TextField {
                    id: input
                    objectName: field.objectName + "-input"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    placeholderText: field.crowded ? "" : qsTr(field.labelKey)
                    placeholderTextColor: OrvikTheme.textFaint
                    color: OrvikTheme.text
                    font.pixelSize: 16
                    background: null
                    echoMode: field.secret && !field.revealed ? TextInput.Password : TextInput.Normal
                    inputMethodHints: field.secret ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                                   : Qt.ImhNoAutoUppercase
                    EnterKey.type: field.actionKey
                    onAccepted: field.accepted()
                    Accessible.name: qsTr(field.labelKey)
                }
                ToolButton {
                    id: eye
                    objectName: field.objectName + "-visibility"
                    visible: field.secret
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    ToolTip.visible: hovered
                    ToolTip.text: field.revealed ? qsTr("hidePassword") : qsTr("showPassword")
                    Accessible.name: ToolTip.text
                    contentItem: OrvikIcon {
                        objectName: field.objectName + "-visibility-icon"
                        name: field.revealed ? "eye-off" : "eye"
                    }
                    background: Item {
                        OrvikFocusRing {
                            anchors.margins: 0
                            shown: eye.visualFocus
                            targetRadius: width / 2
                        }
                    }
                    onClicked: field.revealed = !field.revealed
                }
            }
        }
        RowLayout {
            id: trailingSlot
            visible: children.length > 0
            spacing: 0
            Layout.alignment: Qt.AlignVCenter
        }
    }
    OrvikText {
        objectName: field.objectName + "-error"
        visible: field.error !== ""
        text: field.error !== "" ? qsTr(field.error) : ""
        color: OrvikTheme.error
        role: "small"
        width: field.width
        wrapMode: Text.Wrap
    }
}
