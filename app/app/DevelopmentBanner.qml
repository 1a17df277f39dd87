import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.App

// Marks a development build at the top of the shell.
Rectangle {
    objectName: "development-banner"
    implicitHeight: visible ? 28 : 0
    color: OrvikTheme.primarySoft
    OrvikText {
        anchors.centerIn: parent
        text: "DEV · " + AppState.appVersion
        color: OrvikTheme.onPrimarySoft
        font.pixelSize: 12
    }
}
