import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Smart (rule-based, false) or global (true) routing. The other option can be chosen only while
// `enabled`; choosing it emits changeRequested and leaves the decision to the caller.
ColumnLayout {
    id: selector
    property bool globalMode: false
    property real textScale: 1
    signal changeRequested(bool global)

    readonly property bool stacked: width < 280 || 14 * textScale > 22
    spacing: 8

    OrvikText {
        text: qsTr("routingMode")
        role: "heading"
        Layout.fillWidth: true
    }

    Grid {
        id: options
        readonly property real cell: selector.stacked ? width : (width - columnSpacing) / 2
        // Side by side, both options take the taller one's height.
        readonly property real rowHeight: selector.stacked ? -1
                                          : Math.max(smartOption.implicitHeight, globalOption.implicitHeight)
        Layout.fillWidth: true
        columns: selector.stacked ? 1 : 2
        columnSpacing: 10
        rowSpacing: 10

        RoutingModeOption {
            id: smartOption
            objectName: "routing-mode-smart"
            width: options.cell
            height: options.rowHeight < 0 ? implicitHeight : options.rowHeight
            label: "smartMode"
            iconName: "leaf"
            selected: !selector.globalMode
            interactive: selector.enabled
            onChosen: selector.changeRequested(false)
        }
        RoutingModeOption {
            id: globalOption
            objectName: "routing-mode-global"
            width: options.cell
            height: options.rowHeight < 0 ? implicitHeight : options.rowHeight
            label: "globalMode"
            iconName: "globe"
            selected: selector.globalMode
            interactive: selector.enabled
            onChosen: selector.changeRequested(true)
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 6
        OrvikIcon { name: "info"; size: 16; color: OrvikTheme.textMuted }
        OrvikText {
            objectName: "routing-mode-hint"
            text: qsTr(selector.globalMode ? "globalModeHint" : "smartModeHint")
            role: "small"
            Layout.fillWidth: true
        }
    }
}
