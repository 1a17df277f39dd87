import QtQuick
import Velmora.Ui
import Velmora.App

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

    Loader {
        id: loader
        anchors.fill: parent
        opacity: host.entryTransition ? 0 : 1
        source: ScreenRegistry.source(host.screen)
        onLoaded: {
            if (item.hasOwnProperty("page"))
                item.page = host.page
            if (item.hasOwnProperty("params"))
                item.params = host.page.params || ({})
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
