import QtQuick
import QtTest
import Velmora.Ui

TestCase {
    id: test
    name: "Mascot"
    width: 400
    height: 400
    when: windowShown
    visible: true

    Component { id: mascotComponent; OrvikMascot { size: 160 } }

    function cleanup() { OrvikTheme.reducedMotion = false }
    function cleanupTestCase() {
        if (other)
            other.destroy()
    }

    function test_pose_data() {
        return [
            { tag: "greeting", phase: "disconnected", greeting: true, pose: "wave", loops: false },
            { tag: "resting", phase: "disconnected", greeting: false, pose: "idle", loops: true },
            { tag: "connecting", phase: "connecting", greeting: true, pose: "connecting", loops: true },
            { tag: "connected", phase: "connected", greeting: false, pose: "connected", loops: true },
            { tag: "disconnecting", phase: "disconnecting", greeting: false, pose: "disconnecting", loops: false },
            { tag: "failed", phase: "failed", greeting: false, pose: "failed", loops: false },
        ]
    }
    function test_pose(data) {
        var mascot = createTemporaryObject(mascotComponent, test,
                                           { phase: data.phase, greeting: data.greeting })
        compare(mascot.pose, data.pose)
        compare(mascot.loops, data.loops)
        compare(mascot.animation.source.toString(),
                "qrc:/assets/animations/orvik-" + data.pose + ".json")
        compare(OrvikAnimationCheck.check(mascot.animation.source), "")
    }

    // One long-lived mascot that changes pose, as a screen's mascot does. (The player's shared
    // render thread mixes up players created and destroyed in quick succession, so the tests
    // that watch frames keep this one.)
    OrvikMascot { id: live; size: 160; x: 200 }

    function show(phase, greeting) {
        live.animated = true
        live.animation.tickersEnabled = true
        live.phase = phase
        live.greeting = greeting
        tryCompare(live.animation, "ready", true)
        return live
    }

    function advances(mascot) {
        wait(120)
        var first = grabImage(mascot)
        wait(300)
        return !first.equals(grabImage(mascot))
    }

    // Every pose really moves: two grabs a moment apart differ.
    function test_poseAdvances_data() { return test_pose_data() }
    function test_poseAdvances(data) {
        var mascot = show(data.phase, data.greeting)
        verify(mascot.animation.playing)
        verify(advances(mascot), data.pose + " did not advance")
    }

    function test_holdsStill_data() {
        return [
            { tag: "reduced motion", set: function (on) { OrvikTheme.reducedMotion = on } },
            { tag: "not animated", set: function (on) { live.animated = !on } },
            { tag: "tickers off", set: function (on) { live.animation.tickersEnabled = !on } },
        ]
    }
    function test_holdsStill(data) {
        var mascot = show("connecting", false)
        data.set(true)
        verify(!mascot.animation.playing)
        verify(!advances(mascot))
        data.set(false)
        verify(mascot.animation.playing)
        verify(advances(mascot), "it resumes")
    }

    // Frames drawn by the mascot and frames the window swapped, over the same stretch.
    SignalSpy { id: swaps; signalName: "frameSwapped" }
    function drawnOver(mascot, ms) {
        swaps.target = test.Window.window
        var before = mascot.animation.framesDrawn
        swaps.clear()
        wait(ms)
        return { mascot: mascot.animation.framesDrawn - before, window: swaps.count }
    }

    // A playing mascot draws from its frame cache; held, neither it nor the window draws at all.
    function test_heldAnimationDrawsNothing_data() { return test_holdsStill_data() }
    function test_heldAnimationDrawsNothing(data) {
        var mascot = show("connected", false)
        var playing = drawnOver(mascot, 500)
        verify(playing.mascot >= 8, "playing drew " + playing.mascot + " frames")
        verify(playing.window >= 8, "the window swapped " + playing.window + " frames")
        data.set(true)
        wait(50)  // the last frame requested before the hold
        var held = drawnOver(mascot, 500)
        compare(held.mascot, 0)
        compare(held.window, 0)
        data.set(false)
        verify(drawnOver(mascot, 300).mascot > 0, "it resumes")
    }

    // A window of its own, not one standing on the test's window (that would count as its own).
    Component { id: otherComponent; Window { width: 50; height: 50 } }
    property Window other: null

    // Another window active: a looping pose stops, a once-only pose still plays to its end.
    // Minimized: both stop.
    function test_windowState_data() {
        function activateOther() {
            if (!test.other)
                test.other = otherComponent.createObject(null)
            test.other.show()
            test.other.requestActivate()
        }
        function backToTest() { test.other.hide(); test.Window.window.requestActivate() }
        function minimize() { test.Window.window.showMinimized() }
        function restore() { test.Window.window.showNormal(); test.Window.window.requestActivate() }
        return [
            { tag: "inactive, looping", phase: "connected", greeting: false, enter: activateOther,
              leave: backToTest, foreground: true, plays: false },
            { tag: "inactive, once-only", phase: "disconnecting", greeting: false,
              enter: activateOther, leave: backToTest, foreground: true, plays: true },
            { tag: "minimized", phase: "connected", greeting: false, enter: minimize, leave: restore,
              foreground: false, plays: false },
        ]
    }
    function test_windowState(data) {
        var mascot = show(data.phase, data.greeting)
        tryCompare(mascot.animation, "active", true)
        verify(mascot.animation.playing)
        data.enter()
        tryCompare(mascot.animation, "active", false)
        compare(mascot.animation.foreground, data.foreground)
        compare(mascot.animation.playing, data.plays)
        if (!data.plays) {
            wait(50)  // the last frame requested before the stop
            compare(drawnOver(mascot, 400).mascot, 0)
        }
        data.leave()
        tryCompare(mascot.animation, "active", true)
        tryCompare(mascot.animation, "foreground", true)
    }

    // Each frame is painted once: the cache holds every frame of the composition, all different
    // from the first somewhere along the way, and a second view of the same pose and size shares
    // it at once.
    Component { id: twinComponent; OrvikAnimation { width: 160; height: 160 } }
    function test_framesArePaintedOnce() {
        var mascot = show("idle", false)
        compare(mascot.animation.frameCount, 120)
        var twin = createTemporaryObject(twinComponent, test,
                                         { source: mascot.animation.source, wanted: false })
        verify(twin.ready, "a cached pose is ready without painting")
        twin.showFrame(0)
        var first = grabImage(twin)
        twin.showFrame(60)
        wait(50)
        verify(!first.equals(grabImage(twin)), "frame 60 differs from frame 0")
    }

    SignalSpy { id: finishedSpy; signalName: "finished" }

    function test_onceOnlyPoseStopsAtItsEnd() {
        finishedSpy.target = live.animation
        finishedSpy.clear()
        var mascot = show("disconnecting", false)
        finishedSpy.wait(5000)
        verify(!mascot.animation.playing)
        verify(!advances(mascot), "it rests on its last frame")
        // Going back to a looping pose plays again.
        mascot.phase = "connected"
        tryCompare(mascot.animation, "playing", true)
        verify(advances(mascot))
    }

    OrvikAnimation { id: launch; width: 200; height: 200; y: 200; wanted: false }

    function test_launchAnimationAdvances() {
        launch.source = "qrc:/assets/animations/orvik-launch.json"
        tryCompare(launch, "ready", true)
        launch.wanted = true
        verify(launch.playing)
        verify(advances(launch))
        launch.wanted = false
    }

    Component { id: imageComponent; Image {} }

    function test_brandArtworkLoads_data() {
        return [
            "animations/orvik-native-brand.png", "animations/orvik-launch-branding.png",
            "brand/orvik-hero.png", "animations/orvik-nav-head.png",
            "animations/orvik-launch-grove.svg", "brand/orvik-head.svg", "brand/orvik-paw.svg",
            "brand/orvik-wordmark.svg", "brand/orvik-bamboo.svg",
        ].map(function (path) { return { tag: path, source: "qrc:/assets/" + path } })
    }
    function test_brandArtworkLoads(data) {
        var image = createTemporaryObject(imageComponent, test, { source: data.source })
        tryCompare(image, "status", Image.Ready)
        verify(image.implicitWidth > 0)
    }

    function test_documentRules_data() {
        var layer = '"layers":[{"ty":4,"ks":{"o":{"a":1,"k":[%K]}}}]'
        function doc(keys, assets) {
            return '{"w":200,"h":200,"ip":0,"op":30,"assets":[' + (assets || "") + '],'
                 + layer.replace("%K", keys) + '}'
        }
        var oldStyle = '{"t":0,"s":[0],"e":[100]},{"t":30}'
        return [
            { tag: "older keyframes", json: doc(oldStyle), ok: true },
            { tag: "newer keyframes", json: doc('{"t":0,"s":[0]},{"t":30,"s":[100]}'), ok: false },
            { tag: "value on the last keyframe", json: doc('{"t":0,"s":[0],"e":[100]},{"t":30,"s":[100]}'), ok: false },
            { tag: "embedded image", json: doc(oldStyle, '{"id":"i","p":"data:image/png;base64,AA==","e":1}'), ok: true },
            { tag: "image by name", json: doc(oldStyle, '{"id":"i","u":"images/","p":"img_0.png"}'), ok: false },
            { tag: "no layers", json: '{"w":200,"h":200,"ip":0,"op":30,"layers":[]}', ok: false },
            { tag: "empty frame range", json: doc(oldStyle).replace('"op":30', '"op":0'), ok: false },
            { tag: "not JSON", json: "<svg/>", ok: false },
        ]
    }
    function test_documentRules(data) {
        compare(OrvikAnimationCheck.checkDocument(data.json) === "", data.ok,
                OrvikAnimationCheck.checkDocument(data.json))
    }

    function test_missingAnimationShowsTheBadge() {
        var mascot = createTemporaryObject(mascotComponent, test)
        mascot.animation.source = "qrc:/assets/animations/orvik-missing.json"
        verify(mascot.animation.failed)
        verify(!mascot.animation.playing)
        compare(OrvikAnimationCheck.preloadHome(), [])
    }
}
