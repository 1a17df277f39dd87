import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Shell

// The start-up screen: the launch scene while the session restores, then a fade-out that hands
// over to the router; or, when the application cannot continue, the reason with a way out.
Item {
    id: startup
    objectName: "startup-page"
    property var page: ({})
    property var params: ({})

    property bool introFinished: false
    property bool departing: false
    // While the failure panel's retry runs, the panel stays (the scene does not come back).
    property bool retrying: false
    readonly property bool configurationComplete: AppState.missingConfiguration.length === 0
    readonly property bool showsLaunch: !entry.launchIntroComplete
        || (configurationComplete && entry.sessionPhase !== "error" && !retrying)
    readonly property bool shown: visible && Window.window !== null

    EntryModel {
        id: entry
        onSessionChanged: startup.depart()
        onLaunchChanged: startup.depart()
    }

    function finishIntro() {
        introFinished = true
        depart()
    }

    function depart() {
        if (!shown || !introFinished || departing || entry.launchIntroComplete)
            return
        // A restore still running keeps the scene up; its change calls us again.
        if (entry.sessionPhase === "loading" && configurationComplete)
            return
        departing = true
        Qt.callLater(function () {
            if (OrvikTheme.reducedMotion)
                startup.handOver()
            else
                departure.start()
        })
    }

    function handOver() {
        if (startup.shown)
            entry.completeLaunchIntro()
    }

    onShownChanged: depart()

    NumberAnimation {
        id: departure
        target: launchHolder
        property: "opacity"
        from: 1
        to: 0
        duration: 280
        easing.type: Easing.InOutCubic
        // A stopped animation reports finished too; only a completed fade hands over.
        onFinished: if (launchHolder.opacity <= 0) startup.handOver()
    }

    Rectangle {
        anchors.fill: parent
        color: "#F6F8F3"
        visible: startup.showsLaunch
    }
    Loader {
        id: launchHolder
        anchors.fill: parent
        active: startup.showsLaunch
        sourceComponent: OrvikLaunch {
            introAlreadyComplete: entry.launchIntroComplete
            introEndAction: startup.finishIntro
        }
    }

    Loader {
        anchors.fill: parent
        active: !startup.showsLaunch
        sourceComponent: startup.configurationComplete ? restoreFailed : configurationPanel
    }
    Component {
        id: configurationPanel
        StartupConfigurationPanel { missing: AppState.missingConfiguration }
    }
    Component {
        id: restoreFailed
        PageBody {
            id: failedBody
            objectName: "startup-failed"
            centerVertically: true
            minimumContentHeight: Math.max(0, height - 48)
            OrvikWordmark { Layout.alignment: Qt.AlignHCenter }
            OrvikStatePanel {
                Layout.fillWidth: true
                icon: "alert"
                accent: OrvikTheme.error
                title: "startupFailedTitle"
                message: entry.sessionErrorKey !== "" ? entry.sessionErrorKey : "requestFailed"
                action: Component {
                    BusyButton {
                        objectName: "retry"
                        label: "retry"
                        iconName: "refresh"
                        operation: function () {
                            startup.retrying = true
                            var operation = entry.retryRestore()
                            operation.finished.connect(function () { startup.retrying = false })
                            return operation
                        }
                    }
                }
            }
            OrvikText {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("tagline")
                role: "small"
            }
        }
    }
}
