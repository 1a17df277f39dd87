import QtQuick
import Velmora.Ui
import Qt.labs.lottieqt

// A vector animation that plays only while it is wanted, loaded, allowed (reduced motion off),
// the application is in front and the item's tickers are on (`tickersEnabled`, and the item is
// visible). Otherwise it holds its current frame. A once-only animation stays on its last frame.
//
// The clock is ours: the player is only asked to show a given frame. Its own play/pause does
// not resume reliably, and an explicit frame makes pausing and looping exact.
Item {
    id: anim
    property url source
    property bool looping: true
    property bool wanted: true
    property bool tickersEnabled: true

    readonly property bool usable: source.toString() !== "" && OrvikAnimationCheck.usable(source)
    readonly property var player: holder.item
    readonly property bool ready: usable && player !== null && player.status === LottieAnimation.Ready
    readonly property bool failed: source.toString() !== ""
                                   && (!usable || (player !== null && player.status === LottieAnimation.Error))
    readonly property bool foreground: Qt.application.state === Qt.ApplicationActive
                                       || Qt.application.state === Qt.ApplicationInactive
    readonly property bool playing: wanted && ready && !OrvikTheme.reducedMotion && foreground
                                    && tickersEnabled && visible && !_done
    readonly property size frameSize: usable ? OrvikAnimationCheck.frameSize(source) : Qt.size(0, 0)
    readonly property int frame: _frame
    signal finished()

    // 0..1 through the composition, driven by `clock`.
    property real position: 0
    property bool _done: false
    property int _frame: -1

    implicitWidth: 136
    implicitHeight: 136

    // A new document or a change between looping and once-only starts over.
    onSourceChanged: Qt.callLater(_restart)
    onLoopingChanged: Qt.callLater(_restart)
    onReadyChanged: _restart()
    onPositionChanged: _show()

    function _restart() {
        _done = false
        clock.stop()
        position = 0
        _frame = -1
        if (ready)
            clock.start()
        _show()
    }

    function _show() {
        if (!ready)
            return
        var first = player.startFrame
        var last = player.endFrame
        var frame = Math.min(last, Math.max(first, Math.floor(first + position * (last - first))))
        if (frame !== _frame) {
            _frame = frame
            player.gotoAndStop(frame)
        }
    }

    NumberAnimation {
        id: clock
        target: anim
        property: "position"
        from: 0
        to: 1
        duration: anim.ready ? Math.max(1, (anim.player.endFrame - anim.player.startFrame)
                                           * 1000 / Math.max(1, anim.player.frameRate)) : 1000
        loops: anim.looping ? Animation.Infinite : 1
        paused: running && !anim.playing
        onFinished: {
            // Stopping a running clock reports "finished" too; only the real end counts.
            if (!anim.looping && anim.position >= 1) {
                anim._done = true
                anim.finished()
            }
        }
    }

    // The player paints at the composition's own size; scale it to the item. It exists only for
    // a usable document: an unreadable one must never reach it.
    Loader {
        id: holder
        anchors.centerIn: parent
        active: anim.usable
        sourceComponent: LottieAnimation {
            width: anim.frameSize.width
            height: anim.frameSize.height
            scale: width > 0 && height > 0 ? Math.min(anim.width / width, anim.height / height) : 1
            smooth: true
            antialiasing: true
            source: anim.source
            autoPlay: false
            quality: LottieAnimation.HighQuality
            onStatusChanged: anim._frame = -1
        }
    }
}
