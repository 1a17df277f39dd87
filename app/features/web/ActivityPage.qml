import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Web

// Hosts one of the service's web pages: checks its address and whether it may use the bridge,
// then shows where it can be opened, or why not, with a retry.
Item {
    id: activityPage
    objectName: "activity-page"
    property var page: ({})
    property var params: ({})
    readonly property var extra: page.extra || ({})

    property string url: extra.url || ""
    property string title: extra.title || "Velmora"
    property string html: ""
    property bool bridge: extra.bridge === true
    property bool customerService: extra.customerService === true
    property bool allowInvitePages: false
    // The opener's own retry; when null, retry checks the page again.
    property var onRetry: null

    function fail(key) { activity.fail(key) }

    ActivityModel {
        id: activity
        url: activityPage.url
        html: activityPage.html
        bridge: activityPage.bridge
        customerService: activityPage.customerService
        allowInvitePages: activityPage.allowInvitePages
        openerRetries: typeof activityPage.onRetry === "function"
        onRetryRequested: activityPage.onRetry()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: activityPage.title
            leading: activityPage.customerService ? pawMark : null
            onBack: Navigator.pop()
        }

        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            centerVertically: true
            minimumContentHeight: height - 2 * padding

            OrvikStatePanel {
                objectName: "activity-loading"
                visible: activity.loading && activity.errorKey === ""
                Layout.fillWidth: true
                busy: true
                title: activityPage.customerService ? "supportOpening" : "loading"
            }

            OrvikStatePanel {
                objectName: "activity-error"
                visible: activity.errorKey !== ""
                Layout.fillWidth: true
                icon: "alert"
                accent: OrvikTheme.error
                title: activity.errorTitle
                message: activity.errorKey
                action: errorActions
            }

            OrvikStatePanel {
                objectName: "activity-browser"
                visible: activity.browserReady && activity.errorKey === ""
                Layout.fillWidth: true
                icon: "globe"
                title: "openInBrowserTitle"
                message: "openInBrowserHint"
                details: activityPage.url
                action: browserAction
            }
        }
    }

    Component {
        id: pawMark
        OrvikPawMark { size: 22 }
    }

    Component {
        id: errorActions
        ColumnLayout {
            spacing: 8
            OrvikButton {
                objectName: "activity-retry"
                Layout.alignment: Qt.AlignHCenter
                label: "retry"
                iconName: "refresh"
                onClicked: activity.retry()
            }
            OrvikButton {
                objectName: "activity-feedback"
                visible: activityPage.customerService
                Layout.alignment: Qt.AlignHCenter
                secondary: true
                label: "feedback"
                onClicked: Navigator.push("/business/feedback")
            }
        }
    }

    Component {
        id: browserAction
        OrvikButton {
            objectName: "activity-open-browser"
            label: "openInBrowser"
            iconName: "open-external"
            onClicked: {
                if (!activity.openInBrowser())
                    Orvik.showMessage(activityPage, "cannotOpenLink", "error")
            }
        }
    }
}
