import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen

// A path no route knows (a link from the service, for instance): says so, with a way back.
Item {
    id: notFound
    objectName: "not-found-page"
    property var params: ({})
    property var page: ({})

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        OrvikTitleBar {
            Layout.fillWidth: true
            visible: Navigator.stack.count > 1
            onBack: Navigator.pop()
        }
        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            centerVertically: true
            minimumContentHeight: height - 48
            OrvikStatePanel {
                Layout.fillWidth: true
                icon: "info"
                title: "pageNotFound"
                details: notFound.page.path || ""
            }
        }
    }
}
