import QtQuick
import Velmora.Ui
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The scrollable, horizontally centred column of content screens. Children go into a
// ColumnLayout (give them Layout.fillWidth to take the column's width).
Flickable {
    id: body
    property int padding: 20
    property int maxWidth: OrvikTheme.pageMaxWidth
    property real minimumContentHeight: 0     // the column's box is at least this tall
    property bool centerVertically: false
    default property alias content: column.data
    property alias spacing: column.spacing
    readonly property real columnWidth: column.width

    clip: true
    contentWidth: width
    contentHeight: Math.max(column.implicitHeight, minimumContentHeight) + 2 * padding
    flickableDirection: Flickable.VerticalFlick
    boundsBehavior: Flickable.DragOverBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    ColumnLayout {
        id: column
        spacing: 16
        width: Math.max(0, Math.min(body.maxWidth, body.width - 2 * body.padding))
        x: (body.width - width) / 2
        y: body.padding + (body.centerVertically
                           ? Math.max(0, (body.minimumContentHeight - implicitHeight) / 2) : 0)
    }
}
