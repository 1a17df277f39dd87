import QtQuick
import Velmora.Ui
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// A modal card centred over the window: translated `title`, the content (default), then the
// `actions` in a row at the end. Escape and a press outside dismiss it.
Popup {
    id: dialog
    property string title: ""
    property string iconName: ""
    property color accent: OrvikTheme.primary
    property bool closable: false
    default property alias content: body.data
    property alias actions: actionRow.data

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, (parent ? parent.width : 420) - 40)
    modal: true
    focus: true
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    T.Overlay.modal: Rectangle { color: OrvikTheme.scrim }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: OrvikTheme.motionStandard }
        NumberAnimation { property: "scale"; from: 0.94; to: 1; duration: OrvikTheme.motionStandard; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: OrvikTheme.motionQuick }
    }

    background: Rectangle {
        radius: OrvikTheme.radiusLarge
        color: OrvikTheme.surfaceRaised
        border.color: OrvikTheme.hairline
        border.width: 1
    }

    contentItem: ColumnLayout {
        spacing: 16
        OrvikOverlayHeading {
            title: dialog.title
            iconName: dialog.iconName
            accent: dialog.accent
            closable: dialog.closable
            visible: dialog.title !== "" || dialog.closable
            Layout.fillWidth: true
            onCloseRequested: dialog.close()
        }
        ColumnLayout {
            id: body
            spacing: 12
            Layout.fillWidth: true
        }
        RowLayout {
            id: actionRow
            spacing: 10
            visible: children.length > 0
            Layout.fillWidth: true
            Layout.topMargin: 4
        }
    }
}
