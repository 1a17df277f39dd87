import QtQuick
import Velmora.Ui
import Velmora.App

// The root screen: theme, the routed content, and the message host above everything.
Item {
    id: root
    objectName: "orvik-app"
    property string route: "/startup"
    readonly property QtObject appState: AppState
    // True once the shown screen has nothing left to settle (used by screenshots and tests).
    readonly property bool settled: content.status === Loader.Ready

    Binding { target: OrvikTheme; property: "mode"; value: AppState.dark ? "dark" : "light" }
    Binding { target: OrvikTheme; property: "reducedMotion"; value: AppState.reducedMotion }

    Rectangle {
        anchors.fill: parent
        color: OrvikTheme.background
    }

    Loader {
        id: content
        anchors.fill: parent
        sourceComponent: AppState.missingConfiguration.length > 0 ? configurationPanel : launchScene
    }

    Component {
        id: configurationPanel
        StartupConfigurationPanel { missing: AppState.missingConfiguration }
    }
    Component {
        id: launchScene
        LaunchScene {}
    }

    OrvikMessageHost {}
}
