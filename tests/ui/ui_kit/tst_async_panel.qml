import QtQuick
import QtTest
import Velmora.Ui

TestCase {
    id: test
    name: "AsyncPanel"
    width: 400
    height: 600
    when: windowShown
    visible: true

    Component {
        id: panelComponent
        AsyncPanel {
            width: 400
            height: 400
            content: Component {
                Item {
                    objectName: "content"
                    property var asyncData
                }
            }
        }
    }

    function visibleText(root, name) {
        var item = findChild(root, name)
        return item && item.visible ? item.text : null
    }

    function test_states_data() {
        return [
            { tag: "nothing yet", value: null, phase: "loading", title: "loading", message: "loadingHint" },
            { tag: "loading", value: { loading: true }, phase: "loading", title: "loading", message: "loadingHint" },
            { tag: "loading with old error", value: { loading: true, error: { key: "noNodes" } },
              phase: "loading", title: "loading", message: "loadingHint" },
            { tag: "api failure", value: { loading: false, error: { code: 5, key: "noNodes" } },
              phase: "error", title: "loadFailedTitle", message: "noNodes" },
            { tag: "other failure", value: { loading: false, error: new Error("socket") },
              phase: "error", title: "loadFailedTitle", message: "requestFailed" },
            { tag: "data", value: { loading: false, data: [1, 2] }, phase: "data" },
            { tag: "empty data", value: { loading: false, data: [] }, phase: "data" },
            { tag: "value field", value: { loading: false, value: 0 }, phase: "data" },
        ]
    }
    function test_states(data) {
        var panel = createTemporaryObject(panelComponent, test, { value: data.value })
        compare(panel.phase, data.phase)
        var content = findChild(panel, "content")
        var progress = findChild(panel, "state-progress")
        var retry = findChild(panel, "retry")
        if (data.phase === "data") {
            verify(content !== null)
            compare(content.asyncData, panel.result)
            compare(visibleText(panel, "state-title"), null)
            return
        }
        compare(content, null)
        compare(visibleText(panel, "state-title"), data.title)
        compare(visibleText(panel, "state-message"), data.message)
        compare(progress.visible, data.phase === "loading")
        compare(retry !== null && retry.visible, data.phase === "error")
    }

    SignalSpy { id: retrySpy; signalName: "retry" }

    function test_retryRunsOnRetryAndDataReplacesTheError() {
        var panel = createTemporaryObject(panelComponent, test,
                                          { value: { loading: false, error: { key: "noNodes" } } })
        retrySpy.target = panel
        retrySpy.clear()
        mouseClick(findChild(panel, "retry"))
        compare(retrySpy.count, 1)
        panel.value = { loading: true }
        compare(panel.phase, "loading")
        panel.value = { loading: false, data: "fresh" }
        compare(findChild(panel, "content").asyncData, "fresh")
    }

    // The state graph's values arrive as objects with properties rather than JS literals.
    QtObject { id: liveValue; property bool loading: true; property var error: null; property var data }

    function test_followsAnObservedValue() {
        var panel = createTemporaryObject(panelComponent, test, { value: liveValue })
        compare(panel.phase, "loading")
        liveValue.error = { key: "sessionExpired" }
        liveValue.loading = false
        compare(panel.phase, "error")
        compare(visibleText(panel, "state-message"), "sessionExpired")
        liveValue.error = null
        liveValue.data = { lines: 3 }
        compare(panel.phase, "data")
        compare(findChild(panel, "content").asyncData.lines, 3)
    }
}
