import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Shell

// The frame of the four home tabs: banners on top, then the tab content with a bottom bar
// (compact windows) or a rail on the left (medium and expanded).
Item {
    id: shell
    objectName: "app-shell"
    property var params: ({})
    property var page: ({})
    readonly property string windowClass: Navigator.windowClass(width, height)
    readonly property bool compact: windowClass === "compact"

    ShellModel {
        id: model
        shown: shell.visible
    }
    Component.onCompleted: Qt.callLater(model.start)

    // The silent update check, once, after the shell's first frame; its failures are ignored.
    Item {
        id: versionSpot
        property bool started: false
        Connections {
            target: shell.Window.window
            enabled: !versionSpot.started
            function onFrameSwapped() {
                versionSpot.started = true
                Qt.callLater(versionSpot.check)
            }
        }
        function check() {
            var type = ScreenRegistry.component("versionCheck")
            var item = type ? type.createObject(versionSpot, { context: shell }) : null
            if (item)
                item.run(false)
        }
    }

    readonly property var tabs: [
        { key: "connect", icon: "power" },
        { key: "lines", icon: "globe" },
        { key: "membership", icon: "badge" },
        { key: "account", icon: "person" }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        DevelopmentBanner {
            Layout.fillWidth: true
            visible: model.developmentBannerVisible && AppState.developmentBuild
        }
        OrvikOfflineBanner {
            Layout.fillWidth: true
            offline: model.offline
            onRetry: model.retry()
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            OrvikNavigationRail {
                visible: !shell.compact
                Layout.fillHeight: true
                tabs: shell.tabs
                selected: Navigator.branch
                onSelect: (i) => Navigator.selectTab(i)
            }
            Rectangle {
                visible: !shell.compact
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                color: OrvikTheme.hairline
            }

            // Each tab keeps its own stack: all four stay alive, only the selected one shows.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Repeater {
                    model: 4
                    delegate: Item {
                        id: branchHost
                        required property int index
                        anchors.fill: parent
                        visible: Navigator.branch === index
                        Repeater {
                            id: branchPages
                            model: Navigator.branchStack(branchHost.index)
                            delegate: PageHost {
                                required page
                                required property int index
                                anchors.fill: parent
                                visible: index === branchPages.count - 1
                            }
                        }
                    }
                }
            }
        }

        OrvikNavigationBar {
            visible: shell.compact
            Layout.fillWidth: true
            tabs: shell.tabs
            selected: Navigator.branch
            onSelect: (i) => Navigator.selectTab(i)
        }
    }
}
