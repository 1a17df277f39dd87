import QtQuick
import QtTest
import QtQuick.Layouts
import Velmora.Ui

TestCase {
    id: test
    name: "Refresh"
    width: 400
    height: 600
    when: windowShown
    visible: true

    Component {
        id: pageComponent
        Item {
            property alias refresher: refresher
            property int calls: 0
            property var outcome: null      // null: succeeds at once; else a function giving a result
            anchors.fill: parent
            OrvikRefresh {
                id: refresher
                anchors.fill: parent
                settleDuration: 50
                operation: function () {
                    ++parent.calls
                    return parent.outcome ? parent.outcome() : undefined
                }
                PageBody {
                    Repeater {
                        model: 12
                        Rectangle { implicitHeight: 80; color: "gray"; Layout.fillWidth: true }
                    }
                }
            }
            OrvikMessageHost {}
        }
    }

    property Item page: null

    function init() {
        OrvikMessageCenter.dismiss()
        page = createTemporaryObject(pageComponent, test)
    }

    // Drags down from near the top one pixel at a time until the content has been pulled
    // `target` pixels past its top, then lets go. Returns the distance reached.
    function pullTo(target) {
        var r = page.refresher
        var y = 60
        mousePress(r.flickable, 200, y)
        while (r.pullDistance < target && y < test.height - 1)
            mouseMove(r.flickable, 200, ++y, 1, Qt.LeftButton)
        var reached = r.pullDistance
        var phase = r.phase
        mouseRelease(r.flickable, 200, y)
        return { distance: reached, phase: phase }
    }

    function test_threshold_data() {
        return [
            { tag: "95 does not refresh", distance: 95, phase: "pull", refreshes: false },
            { tag: "96 refreshes", distance: 96, phase: "armed", refreshes: true },
            { tag: "past 96 refreshes", distance: 130, phase: "armed", refreshes: true },
        ]
    }
    function test_threshold(data) {
        var pulled = pullTo(data.distance)
        compare(pulled.distance, data.distance)
        compare(pulled.phase, data.phase)
        compare(page.calls, data.refreshes ? 1 : 0)
        if (data.refreshes)
            tryCompare(page.refresher, "phase", "idle")
        verify(!OrvikMessageCenter.active)
    }

    function test_progressIsClampedPullOver96() {
        var r = page.refresher
        mousePress(r.flickable, 200, 60)
        var seen = []
        for (var y = 61; y < 420; ++y) {
            mouseMove(r.flickable, 200, y, 1, Qt.LeftButton)
            if (r.pullDistance > 0)
                seen.push([r.pullDistance, r.progress])
        }
        mouseRelease(r.flickable, 200, 419)
        verify(seen.length > 0)
        for (var i = 0; i < seen.length; ++i)
            compare(seen[i][1], Math.min(1, seen[i][0] / 96))
        compare(seen[seen.length - 1][1], 1)
    }

    function test_upwardPullAtTheEndCountsNothing() {
        var r = page.refresher
        r.flickable.contentY = r.flickable.contentHeight - r.flickable.height
        mousePress(r.flickable, 200, 500)
        for (var y = 499; y > 150; --y) {
            mouseMove(r.flickable, 200, y, 1, Qt.LeftButton)
            compare(r.pullDistance, 0)
        }
        verify(r.flickable.verticalOvershoot > 0, "the content did overshoot at its end")
        mouseRelease(r.flickable, 200, 150)
        compare(page.calls, 0)
    }

    function test_failures_data() {
        return [
            { tag: "api failure", error: { code: 3, key: "noNodes" }, key: "noNodes" },
            { tag: "other error", error: new Error("socket closed"), key: "requestFailed" },
        ]
    }
    function test_failures(data) {
        page.outcome = function () { return Promise.reject(data.error) }
        pullTo(100)
        tryCompare(page.refresher, "phase", "failed")
        compare(OrvikMessageCenter.key, data.key)
        compare(OrvikMessageCenter.tone, "error")
        tryCompare(page.refresher, "phase", "idle")
    }

    function test_startRunsAsIfPulledAndOnlyOnce() {
        var release
        page.outcome = function () { return new Promise(function (resolve) { release = resolve }) }
        var r = page.refresher
        r.start()
        compare(r.phase, "refreshing")
        r.start()
        pullTo(120)
        compare(page.calls, 1, "no second refresh while one runs")
        release()
        tryCompare(r, "phase", "done")
        tryCompare(r, "phase", "idle")
    }
}
