import QtQuick
import Velmora.Ui
import Velmora.Shell

// Shows one routed page: the screen named by the route, with the entry transition for the
// welcome screen and the shell.
Item {
    id: host
    property var page: ({})
    readonly property string screen: page.screen || ""
    readonly property bool ready: loader.status === Loader.Ready
    readonly property bool entryTransition: screen === "welcome" || screen === "shell"

    Rectangle {
        anchors.fill: parent
        color: "#F6F8F3"
        visible: host.entryTransition && loader.opacity < 1
    }

    // Every screen declares `page` and `params`. They are given at creation, so a screen is
    // built in its final form (Qt 6.4's layouts can miss items that only become visible later).
    Loader {
        id: loader
        anchors.fill: parent
        opacity: host.entryTransition ? 0 : 1
        Component.onCompleted: setSource(ScreenRegistry.source(host.screen),
                                         { page: host.page, params: host.page.params || ({}) })
        onLoaded: {
            if (host.entryTransition)
                fadeIn.start()
        }
        NumberAnimation on opacity {
            id: fadeIn
            running: false
            to: 1
            duration: OrvikTheme.reducedMotion ? 0 : 400
            easing.type: Easing.OutCubic
        }
    }
}
