import QtQuick
import Velmora.Ui
import Qt.labs.lottieqt

// A vector animation that plays only while it is wanted, loaded, allowed (reduced motion off),
// its window is in front and the item's tickers are on (`tickersEnabled`, and the item is
// visible); a looping one also only while its window is the active one, so a window left open
// beside another costs nothing. Otherwise it holds its current frame. A once-only animation
// stays on its last frame.
//
// The player only paints each frame once, into a cache shared by every view of the same document
// and size; the view then shows cached frames on its own clock and draws nothing while the frame
// stays the same.
Item {
    id: anim
    property url source
    property bool looping: true
    property bool wanted: true
    property bool tickersEnabled: true

    readonly property bool usable: source.toString() !== "" && OrvikAnimationCheck.usable(source)
    readonly property bool ready: usable && view.ready
    readonly property bool failed: source.toString() !== ""
                                   && (!usable || (holder.item !== null
                                                   && holder.item.status === LottieAnimation.Error))
    readonly property bool foreground: OrvikWindowState.foreground
    readonly property bool active: OrvikWindowState.active
    readonly property bool playing: wanted && ready && !OrvikTheme.reducedMotion && foreground
                                    && (active || !looping) && tickersEnabled && visible
                                    && !view.done
    readonly property size frameSize: usable ? OrvikAnimationCheck.frameSize(source) : Qt.size(0, 0)
    readonly property int frame: view.frame
    readonly property int frameCount: view.frameCount
    // Frames put on screen so far (tests count them to prove an idle animation draws nothing).
    readonly property int framesDrawn: view.framesDrawn
    signal finished()

    // 0..1 through the composition; setting it shows that frame.
    property real position: 0
    onPositionChanged: view.showFrame(Math.floor(position * Math.max(0, view.frameCount - 1)))

    function showFrame(frame) { view.showFrame(frame) }

    implicitWidth: 136
    implicitHeight: 136

    OrvikFrameView {
        id: view
        anchors.fill: parent
        source: anim.usable ? anim.source : ""
        player: holder.item
        playerReady: holder.item !== null && holder.item.status === LottieAnimation.Ready
        looping: anim.looping
        playing: anim.playing
        onFinished: anim.finished()
        // A new player for the same document: the view asks it for the frames again.
        onPlayerStuck: {
            holder.active = false
            holder.active = Qt.binding(function () { return anim.usable })
        }
    }

    // The player paints the frames into the cache and is never shown itself; it paints at the
    // composition's own size. It exists only for a usable document: an unreadable one must never
    // reach it.
    Loader {
        id: holder
        active: anim.usable
        visible: false
        sourceComponent: LottieAnimation {
            width: anim.frameSize.width
            height: anim.frameSize.height
            visible: false
            source: anim.source
            autoPlay: false
            quality: LottieAnimation.HighQuality
        }
    }
}
