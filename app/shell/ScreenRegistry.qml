pragma Singleton
import QtQuick

// Screen names of the router to the files that draw them. Screens of areas that are not built
// yet show a titled placeholder.
QtObject {
    readonly property var screens: ({
        "startup": "StartupPage.qml",
        "welcome": "WelcomePage.qml",
        "shell": "AppShell.qml"
    })
    readonly property var externalScreens: ({
        "auth": "qrc:/qt-project.org/imports/Velmora/Auth/AuthPage.qml",
        "connection": "qrc:/qt-project.org/imports/Velmora/Connection/ConnectionSplitView.qml",
        "lines": "qrc:/qt-project.org/imports/Velmora/Lines/LinesPage.qml"
    })

    function source(screen) {
        if (externalScreens[screen] !== undefined)
            return externalScreens[screen]
        if (screens[screen] !== undefined)
            return Qt.resolvedUrl(screens[screen])
        return Qt.resolvedUrl("PlaceholderPage.qml")
    }
}
