import QtQuick
import QtQuick.Window
import Velmora.Ui

Window {
    id: window
    property string scene: "kit"
    property string theme: "light"
    property string pose: "idle"
    property int frame: -1
    property string outPath: ""
    visible: true
    title: "Velmora"
    color: OrvikTheme.background

    onThemeChanged: OrvikTheme.mode = theme
    Component.onCompleted: {
        OrvikTheme.transitionDuration = 0
        OrvikTheme.mode = theme
    }

    Scene {
        anchors.fill: parent
        scene: window.scene
        pose: window.pose
        frame: window.frame
        outPath: window.outPath
    }

    OrvikMessageHost {}
}
