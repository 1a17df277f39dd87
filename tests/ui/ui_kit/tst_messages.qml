import QtQuick
import QtTest
import Velmora.Ui

TestCase {
    id: test
    name: "Messages"
    width: 400
    height: 600
    when: windowShown
    visible: true

    Item { id: page; anchors.fill: parent }
    Component { id: hostComponent; OrvikMessageHost {} }
    Component { id: itemComponent; Item { anchors.fill: parent } }

    property Item host: null

    function init() {
        OrvikMessageCenter.dismiss()
        OrvikMessageCenter.duration = 400
        page.visible = true
        host = createTemporaryObject(hostComponent, test)
    }

    function cleanupTestCase() {
        OrvikMessageCenter.duration = OrvikMessageCenter.defaultDuration
    }

    function bars() {
        var found = []
        ;(function walk(item) {
            for (var i = 0; i < item.children.length; ++i) {
                var child = item.children[i]
                if (child.objectName === "orvik-message" && child.visible && child.opacity > 0)
                    found.push(child)
                walk(child)
            }
        })(test)
        return found
    }

    function test_defaultDurationIsSixSeconds() {
        compare(OrvikMessageCenter.defaultDuration, 6000)
    }

    function test_secondMessageReplacesFirstAtOnce() {
        verify(Orvik.showMessage(page, "copied", "success"))
        verify(Orvik.showMessage(page, "requestFailed", "error"))
        // No wait: the first is gone the moment the second arrives.
        compare(OrvikMessageCenter.key, "requestFailed")
        compare(OrvikMessageCenter.tone, "error")
        tryCompare(host.children[0], "opacity", 1)
        var shown = bars()
        compare(shown.length, 1)
        compare(findChild(shown[0], "orvik-message-text").text, "requestFailed")
    }

    function test_messageExpiresAfterItsDuration() {
        Orvik.showMessage(page, "copied")
        wait(OrvikMessageCenter.duration / 2)
        verify(OrvikMessageCenter.active)
        // A new message restarts the clock.
        Orvik.showMessage(page, "codeSent")
        wait(OrvikMessageCenter.duration * 3 / 4)
        verify(OrvikMessageCenter.active, "the second message keeps its own full time")
        tryCompare(OrvikMessageCenter, "active", false, OrvikMessageCenter.duration)
        tryCompare(host.children[0], "visible", false)
    }

    function test_tones_data() {
        return [
            { tag: "default", tone: undefined, expected: "neutral", colour: OrvikTheme.neutralBar, ink: OrvikTheme.textOnNeutralBar },
            { tag: "neutral", tone: "neutral", expected: "neutral", colour: OrvikTheme.neutralBar, ink: OrvikTheme.textOnNeutralBar },
            { tag: "success", tone: "success", expected: "success", colour: OrvikTheme.success, ink: OrvikTheme.textOnSuccess },
            { tag: "error", tone: "error", expected: "error", colour: OrvikTheme.error, ink: OrvikTheme.textOnError },
            { tag: "unknown", tone: "loud", expected: "neutral", colour: OrvikTheme.neutralBar, ink: OrvikTheme.textOnNeutralBar },
        ]
    }
    function test_tones(data) {
        Orvik.showMessage(page, "copied", data.tone)
        compare(OrvikMessageCenter.tone, data.expected)
        compare(host.children[0].color, data.colour)
        var text = findChild(host.children[0], "orvik-message-text")
        compare(text.color, data.ink)
        verify(!Qt.colorEqual(text.color, data.colour), "the text stands out from its bar")
    }

    function test_contextNoLongerShownShowsNothing_data() {
        return [ { tag: "hidden" }, { tag: "destroyed" }, { tag: "not in a window" } ]
    }
    function test_contextNoLongerShownShowsNothing(data) {
        var context = page
        if (data.tag === "hidden") {
            page.visible = false
        } else if (data.tag === "destroyed") {
            context = createTemporaryObject(itemComponent, test)
            context.destroy()
            wait(0)
        } else {
            context = itemComponent.createObject(null)
        }
        verify(!Orvik.showMessage(context, "copied"))
        verify(!OrvikMessageCenter.active)
        if (data.tag === "not in a window")
            context.destroy()
    }

    function test_tapDismisses() {
        Orvik.showMessage(page, "copied")
        var bar = host.children[0]
        tryCompare(bar, "opacity", 1)
        mouseClick(bar, bar.width - 20, bar.height / 2)
        verify(!OrvikMessageCenter.active)
    }

    function test_failureKey_data() {
        return [
            { tag: "api failure", error: { code: 40041, key: "membershipExpired" }, key: "membershipExpired" },
            { tag: "service text", error: { code: 1, key: "Server busy" }, key: "Server busy" },
            { tag: "error with key", error: Object.assign(new Error("x"), { key: "noNodes" }), key: "noNodes" },
            { tag: "plain error", error: new TypeError("boom"), key: "requestFailed" },
            { tag: "empty key", error: { code: 1, key: "" }, key: "requestFailed" },
            { tag: "string", error: "oops", key: "requestFailed" },
            { tag: "nothing", error: undefined, key: "requestFailed" },
            { tag: "null", error: null, key: "requestFailed" },
        ]
    }
    function test_failureKey(data) {
        compare(Orvik.failureKey(data.error), data.key)
    }

    function test_trOfATextThatIsNotAKeyIsUnchanged() {
        compare(Orvik.tr("Laptop\nlinux"), "Laptop\nlinux")
    }
}
