import QtQuick
import Velmora.Ui

// Presents an asynchronous value: `value` is {loading, error, data} (a JS object or an object
// with those properties; `value` is accepted in place of `data`). While loading: the loading
// panel; on error: the failure with a "retry" control that emits `retry`; otherwise `content`,
// built once the data is there. The content reads `result`, or declares `property var asyncData`.
Item {
    id: panel
    property var value: null
    property Component content: null
    signal retry()

    readonly property bool loading: !value || value.loading === true
    readonly property var error: !loading && value.error !== undefined && value.error !== null
                                 ? value.error : null
    readonly property var result: value ? (value.data !== undefined ? value.data : value.value)
                                        : undefined
    readonly property string phase: loading ? "loading" : error !== null ? "error" : "data"

    implicitWidth: phase === "data" && loader.item ? loader.item.implicitWidth : statePanel.implicitWidth
    implicitHeight: phase === "data" && loader.item ? loader.item.implicitHeight : statePanel.implicitHeight

    OrvikStatePanel {
        id: statePanel
        objectName: panel.phase === "loading" ? "async-loading" : "async-error"
        anchors.fill: parent
        visible: panel.phase !== "data"
        title: panel.phase === "loading" ? "loading" : "loadFailedTitle"
        message: panel.phase === "loading" ? "loadingHint"
                                           : panel.phase === "error" ? Orvik.failureKey(panel.error) : ""
        busy: panel.phase === "loading"
        icon: panel.phase === "error" ? "alert" : ""
        accent: OrvikTheme.error
        action: panel.phase === "error" ? retryControl : null
    }

    Component {
        id: retryControl
        OrvikButton {
            objectName: "retry"
            label: "retry"
            iconName: "refresh"
            secondary: true
            onClicked: panel.retry()
        }
    }

    Loader {
        id: loader
        anchors.fill: parent
        active: panel.phase === "data" && panel.content !== null
        sourceComponent: panel.content
        onLoaded: {
            if (item.hasOwnProperty("asyncData"))
                item.asyncData = Qt.binding(function () { return panel.result })
        }
    }
}
