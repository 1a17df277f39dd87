import QtQuick
import QtTest
import Velmora.Ui

TestCase {
    id: test
    name: "Confirm"
    width: 400
    height: 600
    when: windowShown
    visible: true

    Item { id: page; anchors.fill: parent }
    Component { id: hostComponent; OrvikMessageHost {} }

    property Item host: null
    property var answers: []

    function init() {
        host = createTemporaryObject(hostComponent, test)
        answers = []
        OrvikTheme.reducedMotion = true   // no dialog transitions to wait for
    }

    function ask(destructive) {
        var box = { answered: false, value: undefined }
        Orvik.confirmAction(page, "revokeDevice", "Laptop\nlinux", destructive)
            .then(function (v) { box.answered = true; box.value = v })
        return box
    }

    function dialog() { return findChild(host, "orvik-confirm") }
    function control(name) { return findChild(dialog().contentItem, name) }

    function test_answers_data() {
        return [
            { tag: "confirm", act: "confirm", expected: true },
            { tag: "cancel", act: "cancel", expected: false },
            { tag: "escape", act: "escape", expected: false },
            { tag: "press outside", act: "outside", expected: false },
        ]
    }
    function test_answers(data) {
        var box = ask(false)
        tryCompare(dialog(), "opened", true)
        if (data.act === "escape")
            keyClick(Qt.Key_Escape)
        else if (data.act === "outside")
            mouseClick(test, 5, 5)
        else
            mouseClick(control(data.act))
        tryVerify(function () { return box.answered })
        compare(box.value, data.expected)
        tryCompare(dialog(), "visible", false)
    }

    function test_destructiveUsesErrorColours() {
        ask(true)
        tryCompare(dialog(), "opened", true)
        verify(control("confirm").destructive)
        verify(!control("cancel").destructive)
        mouseClick(control("cancel"))
        ask(false)
        tryCompare(dialog(), "opened", true)
        verify(!control("confirm").destructive)
        mouseClick(control("cancel"))
    }

    function test_newerQuestionAnswersTheOpenOneFalse() {
        var first = ask(false)
        tryCompare(dialog(), "opened", true)
        var second = ask(true)
        tryVerify(function () { return first.answered })
        compare(first.value, false)
        verify(!second.answered)
        mouseClick(control("confirm"))
        tryVerify(function () { return second.answered })
        compare(second.value, true)
    }

    function test_nobodyToAskGivesFalse_data() {
        return [ { tag: "no host" }, { tag: "hidden screen" } ]
    }
    function test_nobodyToAskGivesFalse(data) {
        if (data.tag === "no host") {
            host.destroy()
            wait(0)
        } else {
            page.visible = false
        }
        var box = ask(false)
        tryVerify(function () { return box.answered })
        compare(box.value, false)
        page.visible = true
    }

    function test_hostGoingAwayAnswersFalse() {
        var box = ask(false)
        tryCompare(dialog(), "opened", true)
        host.destroy()
        tryVerify(function () { return box.answered })
        compare(box.value, false)
    }

    function cleanupTestCase() { OrvikTheme.reducedMotion = false }
}
