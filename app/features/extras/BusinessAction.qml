import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// One write with its progress, outcome and failure: the button until the write is done, the
// success text once it is, and the action's status line.
ColumnLayout {
    id: control
    property string actionKey: ""
    property string labelKey: ""
    property string successText: ""
    // Runs the write; may return a promise or an Operation.
    property var onPressed: null
    property bool destructive: false
    // Whether the write may start now (the action's own phase also counts); not Item.enabled, so
    // the status line's retry stays usable.
    property bool allowed: true
    property alias buttonObjectName: button.objectName
    readonly property alias phase: action.phase
    spacing: 8
    Layout.fillWidth: true

    BusinessActionModel {
        id: action
        actionKey: control.actionKey
    }

    readonly property bool running: action.phase === BusinessActionModel.Submitting
                                    || action.phase === BusinessActionModel.Refreshing

    OrvikButton {
        id: button
        objectName: "business-action"
        visible: action.phase !== BusinessActionModel.Confirmed
                 && action.phase !== BusinessActionModel.RefreshFailed
        Layout.fillWidth: true
        label: control.running ? "" : control.labelKey
        busy: control.running
        destructive: control.destructive
        enabled: control.allowed && !control.running
        Accessible.name: qsTr(control.labelKey)
        onClicked: {
            if (typeof control.onPressed === "function")
                Orvik.perform(control, control.onPressed)
        }
    }

    OrvikText {
        objectName: "business-action-success"
        readonly property bool done: action.phase === BusinessActionModel.Refreshing
                                     || action.phase === BusinessActionModel.Confirmed
                                     || action.phase === BusinessActionModel.RefreshFailed
        visible: done && text !== ""
        text: !done ? ""
            : control.successText.trim() !== "" ? control.successText
            : action.phase === BusinessActionModel.Confirmed ? qsTr("operationConfirmed") : ""
        color: OrvikTheme.success
        font.weight: Font.DemiBold
        Layout.fillWidth: true
    }

    ActionStatus {
        actionKey: control.actionKey
    }
}
