import QtQuick
import QtTest
import Velmora.Ui

TestCase {
    id: test
    name: "Perform"
    width: 400
    height: 600
    when: windowShown
    visible: true

    Item { id: page; anchors.fill: parent }
    Component { id: hostComponent; OrvikMessageHost {} }
    Component { id: itemComponent; Item { anchors.fill: parent } }
    Component {
        id: buttonComponent
        BusyButton { label: "getStarted"; iconName: "arrow"; objectName: "welcome-start" }
    }

    // A promise with its settle functions at hand.
    function deferred() {
        var d = {}
        d.promise = new Promise(function (resolve, reject) { d.resolve = resolve; d.reject = reject })
        return d
    }

    function init() {
        OrvikMessageCenter.dismiss()
        createTemporaryObject(hostComponent, test)
    }

    function settle(promise) {
        var box = { done: false, value: undefined }
        promise.then(function (v) { box.done = true; box.value = v })
        tryVerify(function () { return box.done }, 2000)
        return box.value
    }

    function test_outcomes_data() {
        return [
            { tag: "returns", run: function () { return 1 }, ok: true, message: "" },
            { tag: "resolves", run: function () { return Promise.resolve(2) }, ok: true, message: "" },
            { tag: "throws api failure", run: function () { throw { code: -11, key: "desktopTunFailed" } },
              ok: false, message: "desktopTunFailed" },
            { tag: "throws other", run: function () { throw new Error("x") }, ok: false, message: "requestFailed" },
            { tag: "rejects api failure", run: function () { return Promise.reject({ code: 40041, key: "noMembership" }) },
              ok: false, message: "noMembership" },
            { tag: "rejects other", run: function () { return Promise.reject("nope") },
              ok: false, message: "requestFailed" },
        ]
    }
    function test_outcomes(data) {
        // The failure never escapes: the promise resolves either way.
        compare(settle(Orvik.perform(page, data.run)), data.ok)
        compare(OrvikMessageCenter.active, data.message !== "")
        if (data.message !== "") {
            compare(OrvikMessageCenter.key, data.message)
            compare(OrvikMessageCenter.tone, "error")
        }
    }

    function test_failureAfterTheScreenClosedShowsNothing() {
        var screen = createTemporaryObject(itemComponent, test)
        var d = deferred()
        var result = Orvik.perform(screen, function () { return d.promise })
        screen.destroy()
        wait(0)
        d.reject({ code: 1, key: "requestFailed" })
        compare(settle(result), false)
        verify(!OrvikMessageCenter.active)
    }

    function test_busyButtonWhileRunning() {
        var button = createTemporaryObject(buttonComponent, test)
        var d = deferred()
        var calls = 0
        button.operation = function () { ++calls; return d.promise }
        var icon = findChild(button, "busy-indicator")

        mouseClick(button)
        compare(calls, 1)
        verify(button.busy)
        verify(icon.visible, "the progress ring replaces the icon")
        mouseClick(button)
        button.run()
        compare(calls, 1, "a busy button takes no presses")

        d.reject({ code: 1, key: "invalidEmail" })
        tryCompare(button, "busy", false)
        verify(!icon.visible)
        compare(OrvikMessageCenter.key, "invalidEmail")
        compare(OrvikMessageCenter.tone, "error")

        // Usable again once the action has ended.
        button.operation = function () { ++calls }
        mouseClick(button)
        compare(calls, 2)
        tryCompare(button, "busy", false)
    }

    function test_disabledBusyButtonDoesNotRun() {
        var button = createTemporaryObject(buttonComponent, test)
        var calls = 0
        button.operation = function () { ++calls }
        button.enabled = false
        mouseClick(button)
        compare(calls, 0)
    }
}
