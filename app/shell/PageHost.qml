import QtQuick
import Velmora.Ui
import Velmora.Screen
import Velmora.Shell

// Shows one routed page: the screen the registry names for the route, with the entry transition
// for the welcome screen and the shell.
Item {
    id: host
    property var page: ({})
    readonly property string screen: page.screen || ""
    readonly property bool ready: content.item !== null
    readonly property bool entryTransition: screen === "welcome" || screen === "shell"

    Rectangle {
        anchors.fill: parent
        color: "#F6F8F3"
        visible: host.entryTransition && content.opacity < 1
    }

    Item {
        id: content
        property Item item: null
        anchors.fill: parent
        opacity: host.entryTransition ? 0 : 1
        NumberAnimation on opacity {
            id: fadeIn
            running: false
            to: 1
            duration: OrvikTheme.reducedMotion ? 0 : 400
            easing.type: Easing.OutCubic
        }
    }

    // Every screen declares `page` and `params`. They are given at creation, so a screen is
    // built in its final form (Qt 6.4's layouts can miss items that only become visible later).
    Component.onCompleted: {
        var component = ScreenRegistry.component(host.screen)
        if (!component)
            return
        var item = component.createObject(content, { page: host.page,
                                                     params: host.page.params || ({}) })
        if (!item)
            return
        item.anchors.fill = content
        content.item = item
        if (host.entryTransition)
            fadeIn.start()
    }
}
