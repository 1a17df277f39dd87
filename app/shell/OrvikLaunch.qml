import QtQuick
import Qt.labs.lottieqt
import Velmora.Ui
import Velmora.Shell

// The launch scene. It preloads its pictures and the mascot's home poses, then plays the launch
// animation on a free-running timeline: 0 → 4.2 s once (the introduction), then 4.2 → 8.2 s in a
// loop. The introduction ends 4.2 s after the scene first showed, its loading included; time in
// the background does not count. Missing or broken assets reveal the scene without the
// animation, at the latest after the 8-second watchdog.
Rectangle {
    id: scene
    objectName: "startup-launch"
    color: "#F6F8F3"

    // The start-up screen's finishIntro.
    property var introEndAction: null
    property bool introAlreadyComplete: false
    property url source: "qrc:/assets/animations/orvik-launch.json"
    property int watchdogInterval: 8000

    readonly property real introEnd: 4.2
    readonly property real loopEnd: 8.2
    property real timeline: 0
    property bool ready: false
    property bool failed: false
    // Shown and not minimised; keyboard focus elsewhere does not hold the launch back.
    readonly property bool foreground: OrvikWindowState.foreground
    readonly property bool tickersEnabled: visible && Window.window !== null && Window.window.visible
    readonly property bool reducedMotion: OrvikTheme.reducedMotion
    property int generation: 0
    // When the introduction ends (Date.now() milliseconds), and since when the clock is held.
    property real introDeadline: 0
    property real heldSince: 0
    property bool completed: false
    property bool closed: false

    readonly property var pictures: [
        "qrc:/assets/animations/orvik-native-brand.png",
        "qrc:/assets/animations/orvik-launch-branding.png",
        "qrc:/assets/brand/orvik-hero.png",
        "qrc:/assets/animations/orvik-nav-head.png",
        "qrc:/assets/animations/orvik-launch-grove.svg"
    ]
    property var pending: ({})
    property bool loadFailed: false

    onSourceChanged: load()
    onReadyChanged: applyRules()
    onForegroundChanged: applyRules()
    onTickersEnabledChanged: applyRules()
    onReducedMotionChanged: applyRules()
    onFailedChanged: applyRules()
    onTimelineChanged: {
        showFrame()
        if (timeline >= introEnd)
            reportEnd()
    }
    Component.onCompleted: load()
    Component.onDestruction: close()

    function close() {
        closed = true
        generation++
        watchdog.stop()
        intro.stop()
        loop.stop()
    }

    function load() {
        if (closed)
            return
        generation++
        intro.stop()
        loop.stop()
        ready = false
        failed = false
        loadFailed = false
        introDeadline = Date.now() + introEnd * 1000
        heldSince = 0
        holdClock()
        watchdog.restart()
        var wanted = {}
        for (var i = 0; i < pictures.length; ++i)
            wanted[pictures[i]] = true
        pending = wanted
        preloader.model = []
        // Before the model: a picture already in the cache reports while its delegate is made.
        preloader.generation = generation
        preloader.model = pictures
        // The mascot's home poses are checked together with the pictures.
        if (OrvikAnimationCheck.preloadHome().length > 0)
            loadFailed = true
        maybeReveal(generation)
    }

    function pictureDone(gen, url, ok) {
        if (gen !== generation || !pending[url])
            return
        var left = Object.assign({}, pending)
        delete left[url]
        pending = left
        if (!ok)
            loadFailed = true
        maybeReveal(gen)
    }

    function maybeReveal(gen) {
        if (gen !== generation || Object.keys(pending).length > 0 || ready)
            return
        // The vector animation comes last; one that names an image it does not embed fails.
        var usable = !loadFailed && OrvikAnimationCheck.usable(source)
        reveal(gen, !usable)
    }

    function reveal(gen, withoutAnimation) {
        if (gen !== generation)
            return
        watchdog.stop()
        failed = withoutAnimation
        player.active = !withoutAnimation
        revealTimer.gen = gen
        revealTimer.restart()
    }

    // The introduction's clock stands while the scene cannot be seen.
    function holdClock() {
        var held = !foreground || !tickersEnabled
        var now = Date.now()
        if (held && heldSince === 0) {
            heldSince = now
        } else if (!held && heldSince !== 0) {
            introDeadline += now - heldSince
            heldSince = 0
        }
    }

    function applyRules() {
        holdClock()
        if (!ready || !foreground || !tickersEnabled || reducedMotion || failed) {
            intro.stop()
            loop.stop()
            if (ready && (reducedMotion || failed))
                reportEnd()
            return
        }
        if (timeline < introEnd) {
            var remaining = Math.min((introEnd - timeline) * 1000, introDeadline - Date.now())
            if (remaining >= 1) {
                loop.stop()
                intro.from = timeline
                intro.duration = Math.round(remaining)
                intro.restart()
                return
            }
            // The loading took the introduction's time.
            intro.stop()
            timeline = introEnd
        }
        if (!loop.running) {
            intro.stop()
            loop.from = introEnd
            loop.restart()
        }
    }

    function reportEnd() {
        if (completed || closed)
            return
        completed = true
        endTimer.restart()
    }

    function showFrame() {
        var p = player.item
        if (!p || p.status !== LottieAnimation.Ready)
            return
        var frame = Math.floor(timeline * p.frameRate)
        p.gotoAndStop(Math.max(p.startFrame, Math.min(p.endFrame, frame)))
    }

    // After the end of the frame that revealed the scene.
    Timer {
        id: revealTimer
        property int gen: 0
        interval: 0
        onTriggered: {
            if (gen !== scene.generation)
                return
            scene.ready = true
            if (scene.introAlreadyComplete || scene.reducedMotion || scene.failed)
                scene.timeline = scene.introEnd
            scene.applyRules()
        }
    }
    Timer {
        id: endTimer
        interval: 16
        onTriggered: {
            if (!scene.closed && typeof scene.introEndAction === "function")
                scene.introEndAction()
        }
    }
    Timer {
        id: watchdog
        interval: scene.watchdogInterval
        onTriggered: if (!scene.ready) scene.reveal(scene.generation, true)
    }
    NumberAnimation {
        id: intro
        target: scene
        property: "timeline"
        to: scene.introEnd
        easing.type: Easing.Linear
        onFinished: if (scene.timeline >= scene.introEnd) scene.applyRules()
    }
    NumberAnimation {
        id: loop
        target: scene
        property: "timeline"
        from: scene.introEnd
        to: scene.loopEnd
        duration: 4000
        loops: Animation.Infinite
    }

    // Preloading: each picture reports once, loaded or failed.
    Repeater {
        id: preloader
        property int generation: 0
        model: []
        Image {
            required property string modelData
            readonly property int gen: preloader.generation
            visible: false
            asynchronous: true
            cache: true
            source: modelData
            onStatusChanged: {
                if (status === Image.Ready)
                    scene.pictureDone(gen, modelData, true)
                else if (status === Image.Error)
                    scene.pictureDone(gen, modelData, false)
            }
            Component.onCompleted: {
                if (status === Image.Ready || status === Image.Error)
                    scene.pictureDone(gen, modelData, status === Image.Ready)
            }
        }
    }

    // The scene: the grove and Orvik played from the timeline, the brand fading in over the half
    // second before the end of the introduction.
    Item {
        id: stage
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        height: Math.min(parent.height * 0.62, width * 1.2)
        opacity: scene.ready ? 1 : 0

        Loader {
            id: player
            active: false
            anchors.top: parent.top
            anchors.horizontalCenter: parent.horizontalCenter
            width: stage.width
            height: stage.height - brand.height - 12
            sourceComponent: Item {
                readonly property alias status: lottie.status
                readonly property alias frameRate: lottie.frameRate
                readonly property alias startFrame: lottie.startFrame
                readonly property alias endFrame: lottie.endFrame
                function gotoAndStop(f) { lottie.gotoAndStop(f) }
                LottieAnimation {
                    id: lottie
                    readonly property size frame: OrvikAnimationCheck.frameSize(scene.source)
                    anchors.centerIn: parent
                    width: frame.width
                    height: frame.height
                    scale: width > 0 && height > 0
                           ? Math.min(parent.width / width, parent.height / height) : 1
                    source: scene.source
                    autoPlay: false
                    quality: LottieAnimation.HighQuality
                    onStatusChanged: {
                        if (status === LottieAnimation.Error)
                            scene.failed = true
                        else
                            scene.showFrame()
                    }
                }
            }
        }
        // Without the animation the still mascot stands in.
        OrvikMascot {
            visible: scene.failed
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: brand.top
            anchors.bottomMargin: 16
            size: Math.min(160, stage.height - brand.height - 28)
            animated: false
        }
        Column {
            id: brand
            objectName: "startup-brand"
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            opacity: Math.max(0, Math.min(1, (scene.timeline - (scene.introEnd - 0.5)) / 0.5))
            OrvikWordmark {
                anchors.horizontalCenter: parent.horizontalCenter
                textColor: "#17201A"
            }
            OrvikText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("tagline")
                color: "#5B675E"
                role: "small"
            }
        }
    }
}
