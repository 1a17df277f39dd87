import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// Pull-to-refresh around scrollable content (a Flickable such as PageBody, given as the child).
// Only a downward pull past the top counts: progress = pull distance / 96 clamped to 0..1;
// releasing at progress 1 runs `operation` (it may return a promise). A failure is shown with the
// error tone. `start()` runs the refresh as if the user had pulled.
Item {
    id: refresh
    property var operation: null
    property real threshold: 96
    property Flickable flickable: null
    property int settleDuration: 900        // how long "done"/"failed" stays up
    default property alias content: holder.data
    signal refreshed(bool ok)

    readonly property real pullDistance: _pull
    readonly property real progress: Math.max(0, Math.min(1, _pull / threshold))
    // idle, pull, armed, refreshing, done, failed
    readonly property string phase: _phase !== "" ? _phase
                                  : _pull <= 0 ? "idle" : progress >= 1 ? "armed" : "pull"
    readonly property bool refreshing: _phase === "refreshing"

    property real _pull: 0
    property string _phase: ""

    Item {
        id: holder
        anchors.fill: parent
        onChildrenChanged: if (!refresh.flickable) refresh._adopt()
    }
    Component.onCompleted: _adopt()

    function _adopt() {
        for (var i = 0; i < holder.children.length; ++i) {
            var child = holder.children[i]
            if (child instanceof Flickable) {
                child.anchors.fill = holder
                flickable = child
                return
            }
        }
    }

    Connections {
        target: refresh.flickable
        function onVerticalOvershootChanged() {
            if (refresh.flickable.dragging)
                refresh._track(-refresh.flickable.verticalOvershoot)
        }
        function onDraggingChanged() {
            if (refresh.flickable.dragging)
                refresh._track(-refresh.flickable.verticalOvershoot)
            else
                refresh._release()
        }
    }

    // Pull distance while the finger is down; an upward overshoot counts as nothing.
    function _track(distance) {
        if (_phase !== "")
            return
        _pull = Math.max(0, distance)
    }

    function _release() {
        var armed = _phase === "" && progress >= 1
        _pull = 0
        if (armed)
            start()
    }

    function start() {
        if (_phase === "refreshing")
            return Promise.resolve(false)
        _phase = "refreshing"
        return new Promise(function (resolve) {
            function finish(ok, error) {
                if (!ok)
                    Orvik.showMessage(refresh, Orvik.failureKey(error), "error")
                refresh._phase = ok ? "done" : "failed"
                settle.restart()
                refresh.refreshed(ok)
                resolve(ok)
            }
            var result
            try {
                result = typeof refresh.operation === "function" ? refresh.operation() : undefined
            } catch (error) {
                finish(false, error)
                return
            }
            if (result && typeof result.then === "function")
                result.then(function () { finish(true) }, function (error) { finish(false, error) })
            else
                finish(true)
        })
    }

    Timer {
        id: settle
        interval: refresh.settleDuration
        onTriggered: refresh._phase = ""
    }

    // The indicator: slides down with the pull and stays while refreshing.
    Rectangle {
        id: pill
        objectName: "refresh-indicator"
        readonly property bool shown: refresh.phase !== "idle"
        anchors.horizontalCenter: parent.horizontalCenter
        y: shown ? (refresh._phase !== "" ? 12 : Math.min(refresh._pull, refresh.threshold) * 0.6 - 8)
                 : -height - 8
        opacity: shown ? 1 : 0
        z: 10
        height: 40
        width: row.implicitWidth + 28
        radius: 20
        color: OrvikTheme.surfaceRaised
        border.color: OrvikTheme.outline
        Behavior on opacity { NumberAnimation { duration: OrvikTheme.motionQuick } }

        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Item {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                BambooProgressIndicator {
                    anchors.centerIn: parent
                    size: 22
                    leaf: false
                    visible: refresh.phase === "pull" || refresh.phase === "armed" || refresh.phase === "refreshing"
                    indeterminate: refresh.phase === "refreshing"
                    value: refresh.progress
                    running: refresh.phase === "refreshing"
                }
                OrvikIcon {
                    anchors.centerIn: parent
                    visible: refresh.phase === "done" || refresh.phase === "failed"
                    name: refresh.phase === "failed" ? "error" : "check"
                    color: refresh.phase === "failed" ? OrvikTheme.error : OrvikTheme.success
                    size: 18
                }
            }
            OrvikText {
                role: "small"
                color: OrvikTheme.text
                font.weight: Font.Medium
                wrapMode: Text.NoWrap
                text: refresh.phase === "armed" ? qsTr("releaseToRefresh")
                    : refresh.phase === "refreshing" ? qsTr("refreshing")
                    : refresh.phase === "done" ? qsTr("refreshComplete")
                    : refresh.phase === "failed" ? qsTr("refreshFailed")
                    : qsTr("pullToRefresh")
            }
        }
    }
}
