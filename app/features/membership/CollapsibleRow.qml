import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// A titled row that opens to show its content; closed, it may show a short preview.
ColumnLayout {
    id: row
    property string title: ""
    property string preview: ""
    property bool expanded: false
    default property alias content: body.data
    spacing: 6

    AbstractButton {
        id: header
        objectName: row.objectName + "-toggle"
        Layout.fillWidth: true
        implicitHeight: Math.max(40, line.implicitHeight + 12)
        Accessible.name: qsTr(row.title)
        Accessible.role: Accessible.Button
        onClicked: row.expanded = !row.expanded
        contentItem: RowLayout {
            id: line
            spacing: 8
            OrvikText {
                Layout.fillWidth: true
                text: qsTr(row.title)
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            OrvikIcon {
                name: "expand"
                size: 18
                color: OrvikTheme.textMuted
                rotation: row.expanded ? 180 : 0
                Behavior on rotation { NumberAnimation { duration: OrvikTheme.reducedMotion ? 0 : 160 } }
            }
        }
        background: Item {
            OrvikFocusRing { anchors.margins: 0; shown: header.visualFocus; targetRadius: 8 }
        }
    }
    OrvikText {
        Layout.fillWidth: true
        visible: !row.expanded && row.preview !== ""
        text: row.preview
        role: "small"
        color: OrvikTheme.textMuted
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
    ColumnLayout {
        id: body
        Layout.fillWidth: true
        visible: row.expanded
        spacing: 6
    }
}
