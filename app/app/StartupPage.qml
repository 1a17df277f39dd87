import QtQuick
import Velmora.Ui
import Velmora.App

// The start-up screen: the launch scene, or the configuration panel when the build lacks its
// service settings.
Item {
    id: startup
    objectName: "startup-page"
    Loader {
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
}
