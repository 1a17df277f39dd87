import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Shell

// Stands in for a screen whose area is not built yet: its title and a way back.
Item {
    id: placeholder
    objectName: "placeholder-page"
    property var params: ({})
    property var page: ({})
    readonly property string title: page.screen ? page.screen : (Navigator.error !== "" ? "error" : "")

    PageBody {
        anchors.fill: parent
        centerVertically: true
        minimumContentHeight: placeholder.height - 48
        OrvikStatePanel {
            Layout.fillWidth: true
            icon: "info"
            title: placeholder.page.screen ? qsTr(placeholder.page.screen) : qsTr("requestFailed")
            details: placeholder.page.path || ""
        }
        OrvikButton {
            Layout.alignment: Qt.AlignHCenter
            label: "cancel"
            visible: Navigator.pages.length > 1
            onClicked: Navigator.pop()
        }
    }
}
