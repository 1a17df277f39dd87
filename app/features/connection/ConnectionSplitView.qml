import QtQuick
import Velmora.Ui
import Velmora.Screen

// The home tab: the connection page alone, or beside the lines screen (in its compact form) in
// expanded windows.
Item {
    id: split
    objectName: "connection-split-view"
    property var params: ({})
    property var page: ({})
    readonly property string windowClass: Navigator.windowClass(
        Window.width > 0 ? Window.width : width, Window.height > 0 ? Window.height : height)
    readonly property bool expanded: windowClass === "expanded"

    readonly property real paneWidth: expanded ? (width - 1) / 2 : width

    Row {
        anchors.fill: parent

        ConnectionPage {
            width: split.paneWidth
            height: parent.height
        }
        Rectangle {
            visible: split.expanded
            width: 1
            height: parent.height
            color: OrvikTheme.hairline
        }
        Loader {
            id: lines
            objectName: "connection-split-lines"
            active: split.expanded
            visible: split.expanded
            width: split.paneWidth
            height: parent.height
            // The lines screen comes from the registry: this module does not link it.
            sourceComponent: ScreenRegistry.component("lines")
            onLoaded: {
                if (item.hasOwnProperty("compact"))
                    item.compact = true
            }
        }
    }
}
