import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Web

// One of the service's public documents by name, read in the reading view once loaded.
Item {
    id: publicPage
    objectName: "public-page"
    property var page: ({})
    property var params: ({})
    property string name: params.name || ""
    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1

    PublicPageModel {
        id: doc
        name: publicPage.name
        dark: OrvikTheme.dark
        textScale: publicPage.textScale
        localeTag: Qt.uiLanguage
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: publicPage.name
            onBack: Navigator.pop()
        }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: doc.phase === PublicPageModel.Loaded ? readerView : statusView
        }
    }

    Component {
        id: statusView
        PageBody {
            centerVertically: true
            minimumContentHeight: height - 2 * padding
            OrvikStatePanel {
                objectName: doc.phase === PublicPageModel.Error ? "document-error" : "document-loading"
                Layout.fillWidth: true
                busy: doc.phase === PublicPageModel.Loading
                icon: doc.phase === PublicPageModel.Error ? "alert" : ""
                accent: OrvikTheme.error
                title: doc.phase === PublicPageModel.Error ? "loadFailedTitle" : "documentLoading"
                message: doc.phase === PublicPageModel.Error ? doc.errorKey : ""
                action: doc.phase === PublicPageModel.Error ? retryAction : null
            }
        }
    }

    Component {
        id: retryAction
        OrvikButton {
            objectName: "document-retry"
            label: "retry"
            iconName: "refresh"
            onClicked: doc.retry()
        }
    }

    // The quick-start guide is a web page elsewhere; with no web view here it is read like the
    // agreements, from the same rewritten document.
    Component {
        id: readerView
        OrvikHtmlReader {
            html: doc.readerHtml
            title: publicPage.name
            label: publicPage.name === "quickStart" ? "" : "legalReadingLabel"
        }
    }
}
