import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmora.Ui

// A modal sheet from the bottom edge: title, close button, an optional search field and the
// choice rows, one delegate per row of `model`, each `rowWidth` wide. All rows are built at once
// and the sheet takes its height from them. Its bottom edge stays on the window's bottom edge
// whenever that height changes (rows arriving after it opened, a search narrowing them), also
// while it slides in. `choose(value)` closes it with a value; dismissing it chooses nothing.
Popup {
    id: sheet
    property string title: ""
    property bool searchable: false
    property string searchKey: ""
    property string searchHint: ""
    readonly property string searchText: search.text
    property alias model: rows.model
    property alias delegate: rows.delegate
    readonly property real rowWidth: list.width
    signal chosen(var value)

    function choose(value) {
        chosen(value)
        close()
    }

    parent: T.Overlay.overlay
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 560) : 400
    x: parent ? (parent.width - width) / 2 : 0
    // How much of the sheet has slid in (0..1). Sliding this instead of y keeps y a binding: an
    // animation to a y computed at the start left the sheet where a header-only sheet would
    // end, with the rows built a moment later hanging below the window.
    property real revealed: 1
    y: parent ? parent.height - height * revealed : 0
    height: parent ? Math.min(frame.implicitHeight, parent.height * 0.85) : frame.implicitHeight

    onAboutToShow: search.text = ""

    T.Overlay.modal: Rectangle { color: OrvikTheme.scrim }

    enter: Transition {
        PropertyAction { property: "opacity"; value: 1 }
        NumberAnimation { property: "revealed"; from: 0; to: 1
                          duration: OrvikTheme.motionStandard; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: OrvikTheme.motionQuick }
    }

    // Rounded at the top only.
    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: -radius
            radius: OrvikTheme.radiusLarge
            color: OrvikTheme.surfaceRaised
            border.color: OrvikTheme.hairline
        }
    }

    contentItem: ColumnLayout {
        id: frame
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            width: 36
            height: 4
            radius: 2
            color: OrvikTheme.outline
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 8
            Layout.topMargin: 6
            OrvikText {
                text: qsTr(sheet.title)
                role: "heading"
                Layout.fillWidth: true
            }
            ToolButton {
                id: closeButton
                objectName: "line-picker-close"
                implicitWidth: 44
                implicitHeight: 44
                Accessible.name: qsTr("close")
                onClicked: sheet.close()
                background: Rectangle {
                    radius: 22
                    color: parent.hovered ? OrvikTheme.surfaceMuted : "transparent"
                    OrvikFocusRing { anchors.margins: 0; shown: closeButton.visualFocus; targetRadius: 22 }
                }
                contentItem: OrvikIcon { name: "close"; size: 20; color: OrvikTheme.textMuted }
            }
        }

        TextField {
            id: search
            objectName: sheet.searchKey
            visible: sheet.searchable
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            placeholderText: qsTr(sheet.searchHint)
            leftPadding: 40
            font.family: OrvikTheme.fontFamily
            font.pixelSize: OrvikTheme.fontBody
            color: OrvikTheme.text
            placeholderTextColor: OrvikTheme.textFaint
            implicitHeight: 44
            background: Rectangle {
                radius: OrvikTheme.radiusSmall
                color: OrvikTheme.surfaceMuted
                border.color: search.activeFocus ? OrvikTheme.primary : "transparent"
                OrvikIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 12
                    name: "search"
                    size: 18
                    color: OrvikTheme.textMuted
                }
            }
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: list.implicitHeight + 24
            contentHeight: list.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            Column {
                id: list
                x: 12
                y: 4
                width: scroller.width - 24
                spacing: 2
                Repeater { id: rows }
            }
        }
    }
}
