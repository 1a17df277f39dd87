import QtQuick
import Velmora.Ui

// A button whose press runs `operation` through Orvik.perform. Until it ends it shows a
// progress ring and ignores presses. `operation` may return a promise.
OrvikButton {
    id: control
    property var operation: null
    signal finished(bool ok)

    function run() {
        if (busy || !enabled || typeof operation !== "function")
            return
        busy = true
        Orvik.perform(control, operation).then(function (ok) {
            control.busy = false
            control.finished(ok)
        })
    }

    onClicked: run()
}
