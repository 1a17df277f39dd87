import QtQuick
import Velmora.Ui
import Velmora.Screen
import Velmora.Shell

// The root screen: theme, the routed pages, and the message host above everything. It holds the
// keyboard focus whenever no control does, so Escape and Ctrl+1..4 always arrive here.
FocusScope {
    id: root
    objectName: "orvik-app"
    focus: true
    // Where to go first (screenshots set it); the router's redirect has the last word.
    property string route: ""
    readonly property QtObject appState: AppState
    readonly property QtObject navigator: Navigator
    // True once the shown page has nothing left to load (screenshots and tests wait for it).
    readonly property bool settled: pages.count > 0 && pages.itemAt(pages.count - 1) !== null
                                    && pages.itemAt(pages.count - 1).ready

    onRouteChanged: if (route !== "") Navigator.replace(route)

    Binding { target: OrvikTheme; property: "mode"; value: AppState.dark ? "dark" : "light" }
    Binding { target: OrvikTheme; property: "reducedMotion"; value: MotionState.reducedMotion }

    Rectangle {
        anchors.fill: parent
        color: OrvikTheme.background
    }

    // The window's close button and the tray reach the desktop shell through the host.
    DesktopShellHost {
        anchors.fill: parent

        // Every page of the stack stays alive; only the top one is shown.
        Repeater {
            id: pages
            model: Navigator.stack
            delegate: PageHost {
                required page
                required property int index
                anchors.fill: parent
                visible: index === pages.count - 1
            }
        }
    }

    Keys.onBackPressed: Navigator.pop()
    Keys.onEscapePressed: Navigator.pop()
    // Ctrl+1 to Ctrl+4 choose the home tabs.
    Keys.onPressed: (event) => {
        var tab = event.key - Qt.Key_1
        if (event.modifiers !== Qt.ControlModifier || tab < 0 || tab > 3)
            return
        var top = pages.count > 0 ? pages.itemAt(pages.count - 1) : null
        if (!top || top.screen !== "shell")
            return
        event.accepted = true
        Navigator.selectTab(tab)
    }

    OrvikMessageHost {}
}
