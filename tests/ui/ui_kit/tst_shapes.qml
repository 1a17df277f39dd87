import QtQuick
import QtQuick.Controls
import QtTest
import Velmora.Ui

// Drawings made of shapes inside a popup that opens and closes again: each reopening puts them
// back into the window, where a stale scene-graph node once made the renderer write out of bounds.
TestCase {
    id: test
    name: "ShapesInPopups"
    width: 400
    height: 400
    when: windowShown
    visible: true

    Popup {
        id: popup
        width: 300
        height: 300
        Column {
            OrvikIcon { name: "close" }
            OrvikHeadBadge { size: 40 }
            OrvikPawMark { id: paw; size: 40; color: "#ff0000" }
            BambooProgressIndicator { size: 36; indeterminate: false; value: 0.6 }
            OrvikBambooOrnament { width: 40; height: 80 }
        }
    }

    function test_reopeningRedrawsEveryTime() {
        OrvikTheme.reducedMotion = true
        for (var i = 0; i < 40; ++i) {
            popup.open()
            tryCompare(popup, "opened", true)
            waitForRendering(popup.contentItem)
            popup.close()
            tryCompare(popup, "visible", false)
            waitForRendering(test)
        }
        // And the drawing is really there after all those visits: the paw's pad is filled.
        popup.open()
        tryCompare(popup, "opened", true)
        waitForRendering(popup.contentItem)
        var image = grabImage(paw)
        compare(String(image.pixel(20, 28)), "#ff0000")
    }
}
