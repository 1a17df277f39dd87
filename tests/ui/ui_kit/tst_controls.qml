import QtQuick
import QtTest
import Velmora.Ui

// The kit's controls as drawn: states that must be told apart on light and dark surfaces,
// measured on the rendered pixels.
TestCase {
    id: test
    name: "Controls"
    width: 400
    height: 300
    when: windowShown
    visible: true

    Rectangle { id: surface; anchors.fill: parent; color: OrvikTheme.surface }

    Component { id: switchComponent; OrvikSwitch { x: 40; y: 40 } }
    Component { id: checkComponent; OrvikCheckBox { x: 40; y: 40; label: "consent"; width: 300 } }
    Component { id: buttonComponent; OrvikButton { x: 40; y: 40; width: 240 } }

    function init() {
        OrvikTheme.reducedMotion = true
    }
    function cleanup() {
        OrvikTheme.mode = "light"
        OrvikTheme.reducedMotion = false
    }
    function useTheme(mode) {
        OrvikTheme.mode = mode
        tryCompare(OrvikTheme, "shade", mode === "dark" ? 1 : 0)
    }

    // WCAG relative luminance and contrast ratio of two rendered colours.
    function luminance(c) {
        function lin(v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
    }
    function contrast(a, b) {
        var la = luminance(a), lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    function distance(a, b) {
        return Math.abs(a.r - b.r) + Math.abs(a.g - b.g) + Math.abs(a.b - b.b)
    }
    // The strongest contrast against `against` along a horizontal run of pixels.
    function edgeContrast(image, x0, x1, y, against) {
        var best = 1
        for (var x = x0; x <= x1; ++x)
            best = Math.max(best, contrast(image.pixel(x, y), against))
        return best
    }
    function at(item, x, y) { return item.mapToItem(test, x, y) }

    function test_switch_data() {
        return [{ tag: "light", mode: "light" }, { tag: "dark", mode: "dark" }]
    }
    function test_switch(data) {
        useTheme(data.mode)
        var control = createTemporaryObject(switchComponent, test)
        var track = control.indicator
        waitForRendering(control)
        var midY = Math.round(at(track, 0, track.height / 2).y)
        var left = at(track, 0, 0).x

        var off = grabImage(test)
        var offTrack = off.pixel(Math.round(at(track, track.width - 10, 0).x), midY)
        // Off must still show where the control is: its edge stands out from the surface.
        verify(edgeContrast(off, left - 1, left + 2, midY, surface.color) >= 3,
               "the off track's edge is hard to see on the surface")

        mouseClick(control)
        compare(control.checked, true)
        waitForRendering(control)
        var on = grabImage(test)
        var onTrack = on.pixel(Math.round(at(track, 10, 0).x), midY)
        var thumb = track.children[0]
        var onThumb = on.pixel(Math.round(at(thumb, thumb.width / 2, 0).x), midY)

        verify(distance(onTrack, offTrack) > 0.6,
               "on " + onTrack + " and off " + offTrack + " tracks look alike")
        verify(contrast(onThumb, onTrack) >= 3, "the thumb is lost on the on track")
    }

    function test_checkBoxEdge_data() {
        return [{ tag: "light", mode: "light" }, { tag: "dark", mode: "dark" }]
    }
    function test_checkBoxEdge(data) {
        useTheme(data.mode)
        var box = createTemporaryObject(checkComponent, test)
        waitForRendering(box)
        var image = grabImage(test)
        var origin = at(box.indicator, 0, box.indicator.height / 2)
        verify(edgeContrast(image, origin.x, origin.x + 2, Math.round(origin.y), surface.color) >= 3,
               "the unticked box's border is hard to see")
    }

    // A leading icon sits before the label; the label itself stays centred on the button.
    function test_labelCentredBesideIcon_data() {
        return [
            { tag: "filled", secondary: false, icon: "refresh" },
            { tag: "outlined", secondary: true, icon: "refresh" },
            { tag: "no icon", secondary: true, icon: "" },
        ]
    }
    function test_labelCentredBesideIcon(data) {
        var button = createTemporaryObject(buttonComponent, test, {
            objectName: "probe", label: "retry", secondary: data.secondary, iconName: data.icon })
        var label = findChild(button, "probe-label")
        verify(label)
        var textLeft = label.mapToItem(button, (label.width - label.contentWidth) / 2, 0).x
        var textCentre = textLeft + label.contentWidth / 2
        fuzzyCompare(textCentre, button.width / 2, 1)
        if (data.icon !== "") {
            var icon = button.contentItem.children[0]
            verify(icon.visible)
            verify(icon.mapToItem(button, icon.width, 0).x <= textLeft - 4,
                   "the icon overlaps the label")
        }
    }

    // The outline of a pill button is as heavy at the bottom as at the top, wherever the
    // layout puts it.
    function test_outlineEvenTopAndBottom_data() {
        return [{ tag: "whole pixel", y: 40 }, { tag: "half pixel", y: 40.5 }]
    }
    function test_outlineEvenTopAndBottom(data) {
        var button = createTemporaryObject(buttonComponent, test, {
            label: "login", secondary: true, y: data.y })
        waitForRendering(button)
        var image = grabImage(test)
        var x = Math.round(at(button, button.width / 2, 0).x)
        function ink(from, step) {
            var sum = 0
            for (var i = 0; i < 5; ++i)
                sum += distance(image.pixel(x, from + i * step), surface.color)
            return sum
        }
        var top = ink(Math.floor(at(button, 0, 0).y) - 1, 1)
        var bottom = ink(Math.ceil(at(button, 0, button.height).y), -1)
        verify(top > 0.5, "no outline drawn")
        verify(Math.abs(top - bottom) <= 0.2 * Math.max(top, bottom),
               "top edge " + top + " vs bottom edge " + bottom)
    }
}
