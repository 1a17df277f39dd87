import QtQuick
import Velmora.Ui
import Qt.labs.lottieqt

// A vector animation that plays only while it is wanted, loaded, allowed (reduced motion off),
// the application is in front and the item's tickers are on (`tickersEnabled`, and the item is
// visible). Otherwise it holds its current frame. A once-only animation stays on its last frame.
Item {
    id: anim
    property url source
    property bool looping: true
    property bool wanted: true
    property bool tickersEnabled: true

    readonly property bool usable: source.toString() !== "" && OrvikAnimationCheck.usable(source)
    readonly property bool ready: usable && lottie.status === LottieAnimation.Ready
    readonly property bool failed: source.toString() !== ""
                                   && (!usable || lottie.status === LottieAnimation.Error)
    readonly property bool foreground: Qt.application.state === Qt.ApplicationActive
                                       || Qt.application.state === Qt.ApplicationInactive
    readonly property bool playing: wanted && ready && !OrvikTheme.reducedMotion && foreground
                                    && tickersEnabled && visible && !_done
    readonly property alias player: lottie
    signal finished()

    property bool _done: false

    implicitWidth: 136
    implicitHeight: 136

    onSourceChanged: _done = false
    onLoopingChanged: _done = false
    onPlayingChanged: _apply()

    function _apply() {
        if (playing)
            lottie.play()
        else if (lottie.status === LottieAnimation.Ready)
            lottie.pause()
    }

    readonly property size frameSize: usable ? OrvikAnimationCheck.frameSize(source) : Qt.size(0, 0)

    // The player paints at the composition's own size; scale it to the item.
    LottieAnimation {
        id: lottie
        width: anim.frameSize.width
        height: anim.frameSize.height
        anchors.centerIn: parent
        scale: width > 0 && height > 0 ? Math.min(anim.width / width, anim.height / height) : 1
        smooth: true
        antialiasing: true
        source: anim.usable ? anim.source : ""
        autoPlay: false
        loops: anim.looping ? LottieAnimation.Infinite : 1
        quality: LottieAnimation.HighQuality
        onStatusChanged: {
            if (status === LottieAnimation.Ready) {
                gotoAndStop(startFrame)
                anim._apply()
            }
        }
        onFinished: {
            if (!anim.looping) {
                anim._done = true
                anim.finished()
            }
        }
    }
}
