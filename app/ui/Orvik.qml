pragma Singleton
import QtQuick
import Velmora.Ui

// What screens call: messages, guarded actions and confirmations. `context` is the calling item
// (usually the page); once it is gone or hidden, late results show nothing.
QtObject {
    id: api

    // The host item placed once in the root window (see OrvikMessageHost).
    property Item host: null

    function tr(key) { return qsTr(key) }

    // Enter, Return and Space press the focused control.
    function isPressKey(event) {
        return event.modifiers === Qt.NoModifier || event.modifiers === Qt.KeypadModifier
            ? event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
            : false
    }

    function failureKey(error) { return OrvikMessageCenter.failureKey(error) }

    // tone: "neutral" (default), "success" or "error".
    function showMessage(context, key, tone) {
        return OrvikMessageCenter.show(context, key, tone === undefined ? "neutral" : tone)
    }

    // Runs `action` (which may return a promise) and swallows its failure after showing it.
    // The returned promise always resolves: true on success, false on failure.
    function perform(context, action) {
        return new Promise(function (resolve) {
            function fail(error) {
                OrvikMessageCenter.show(context, OrvikMessageCenter.failureKey(error), "error")
                resolve(false)
            }
            var result
            try {
                result = action()
            } catch (error) {
                fail(error)
                return
            }
            if (result && typeof result.then === "function")
                result.then(function () { resolve(true) }, fail)
            else
                resolve(true)
        })
    }

    // Resolves true only for "confirm"; false for cancel, dismissal, a newer question, or when
    // there is nobody to ask.
    function confirmAction(context, title, message, destructive) {
        if (!host || !OrvikMessageCenter.isShown(context))
            return Promise.resolve(false)
        return host.ask(title, message === undefined ? "" : message, destructive === true)
    }
}
