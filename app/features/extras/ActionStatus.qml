import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Extras

// One action's message in the error colour, with "Retry refresh" while its reload failed.
ColumnLayout {
    id: status
    property string actionKey: ""
    spacing: 6
    visible: action.message !== ""
    Layout.fillWidth: true

    BusinessActionModel {
        id: action
        actionKey: status.actionKey
    }

    OrvikText {
        objectName: "action-status-message"
        text: action.message === "" ? "" : qsTr(action.message)
        color: OrvikTheme.error
        role: "small"
        Layout.fillWidth: true
    }
    OrvikButton {
        objectName: "retryRefresh"
        visible: action.phase === BusinessActionModel.RefreshFailed
        flat: true
        label: "retryRefresh"
        iconName: "refresh"
        onClicked: action.retryRefresh()
    }
}
