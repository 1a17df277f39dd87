import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Lines

// The "/lines" tab, and in its compact form the right half of the wide home screen: the line
// catalogue grouped by level, with search, a region filter, three layouts, latency badges and
// the automatic choice.
Item {
    id: linesPage
    objectName: "lines-page"
    property var page: ({})
    property bool compact: false
    property var params: ({})

    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1
    readonly property real scaled14: 14 * textScale
    readonly property int layout: lines.layout

    LinesModel {
        id: lines
        shown: linesPage.visible && linesPage.Window.window !== null && linesPage.Window.window.visible
        onMessage: function (key, tone) { Orvik.showMessage(linesPage, key, tone) }
        onKeyboardDismissed: linesPage.dismissKeyboard()
    }

    function dismissKeyboard() {
        results.forceActiveFocus()
    }

    function choose(lineId) {
        return lines.choose(lineId)
    }

    function openRegionPicker() {
        dismissKeyboard()
        regionPicker.openedEpoch = lines.sessionEpoch
        regionPicker.open()
    }

    function openLayoutPicker() {
        dismissKeyboard()
        layoutPicker.open()
    }

    // Takes the focus away from the search field when the results are wanted (keyboard users
    // move on from here; it is not a tab stop itself).
    Item {
        id: results
        objectName: "line-results"
        activeFocusOnTab: false
        focus: false
    }

    OrvikRefresh {
        id: refresher
        objectName: "lines-refresh"
        anchors.fill: parent
        // A failed refresh keeps what is shown and says nothing.
        operation: function () {
            return Promise.resolve(lines.refresh()).catch(function () { return false })
        }

        // One list for the whole page, so that only the groups in view are built: the title,
        // the automatic choice, search and the toolbar are its header, then come the groups.
        // It keeps the look of a page body: padding, centred column, spacing.
        ListView {
            id: body
            objectName: "lines-body"
            readonly property int padding: linesPage.compact ? 16 : 20
            readonly property int gap: linesPage.compact ? 12 : 16
            readonly property real columnWidth: Math.max(0, Math.min(OrvikTheme.pageMaxWidth,
                                                                     width - 2 * padding))
            readonly property real columnX: (width - columnWidth) / 2

            clip: true
            boundsBehavior: Flickable.DragOverBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            spacing: gap
            model: lines.groups

            // Other lines reset the groups, which takes a list back to its top; like a page, it
            // stays where it was instead.
            property real keptOffset: 0
            function keepPlace() {
                contentY = originY + Math.max(0, Math.min(keptOffset, contentHeight - height))
            }
            Connections {
                target: lines.groups
                function onModelAboutToBeReset() { body.keptOffset = body.contentY - body.originY }
                function onModelReset() { Qt.callLater(body.keepPlace) }
            }

            header: Item {
                width: body.width
                height: body.padding + top.implicitHeight + (lines.groups.count > 0 ? body.gap : 0)

                ColumnLayout {
                    id: top
                    x: body.columnX
                    y: body.padding
                    width: body.columnWidth
                    spacing: body.gap

                    // 1. Title and layout button
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        OrvikText {
                            objectName: "lines-title"
                            text: qsTr("lines")
                            role: "title"
                            font.pixelSize: linesPage.compact ? 22 : 28
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        ToolButton {
                            id: layoutButton
                            objectName: "line-layout-menu"
                            implicitWidth: 44
                            implicitHeight: 44
                            Accessible.name: qsTr("lineLayout")
                            ToolTip.visible: hovered
                            ToolTip.delay: 500
                            ToolTip.text: qsTr("lineLayout")
                            onClicked: linesPage.openLayoutPicker()
                            background: Rectangle {
                                radius: 22
                                color: layoutButton.hovered ? OrvikTheme.surfaceMuted : OrvikTheme.surface
                                border.color: OrvikTheme.outline
                                OrvikFocusRing { shown: layoutButton.visualFocus; targetRadius: 22 }
                            }
                            contentItem: OrvikIcon {
                                name: "layout-" + lines.layoutName
                                size: 20
                                color: OrvikTheme.text
                            }
                        }
                    }

                    // 2. The automatic choice
                    Rectangle {
                        id: autoTile
                        objectName: "line-auto-select"
                        Layout.fillWidth: true
                        implicitHeight: autoRow.implicitHeight + (linesPage.compact ? 20 : 28)
                        radius: OrvikTheme.radius
                        color: lines.automatic ? OrvikTheme.primarySoft
                                               : autoArea.containsMouse ? OrvikTheme.surfaceMuted : OrvikTheme.surface
                        border.width: lines.automatic ? 1.5 : 1
                        border.color: lines.automatic ? OrvikTheme.primary : OrvikTheme.outline
                        Accessible.role: Accessible.Button
                        Accessible.name: qsTr("autoSelect")
                        Accessible.checkable: true
                        Accessible.checked: lines.automatic
                        Accessible.onPressAction: linesPage.choose("")

                        OrvikPressArea {
                            id: autoArea
                            anchors.fill: parent
                            ringRadius: autoTile.radius
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: linesPage.choose("")
                        }
                        RowLayout {
                            id: autoRow
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.leftMargin: 14
                            anchors.rightMargin: 16
                            spacing: 12
                            OrvikHeadBadge {
                                size: linesPage.compact ? 36 : 42
                                discColor: lines.automatic ? OrvikTheme.surface : OrvikTheme.primarySoft
                            }
                            ColumnLayout {
                                spacing: 0
                                Layout.fillWidth: true
                                OrvikText {
                                    text: qsTr("autoSelect")
                                    font.weight: Font.DemiBold
                                    color: lines.automatic ? OrvikTheme.textOnPrimarySoft : OrvikTheme.text
                                    Layout.fillWidth: true
                                }
                                OrvikText {
                                    role: "small"
                                    text: qsTr("autoHint")
                                    visible: !linesPage.compact
                                    Layout.fillWidth: true
                                }
                            }
                            OrvikIcon {
                                objectName: lines.automatic ? "line-auto-check" : "line-auto-forward"
                                name: lines.automatic ? "check-circle" : "forward"
                                size: 22
                                color: lines.automatic ? OrvikTheme.primary : OrvikTheme.textMuted
                            }
                        }
                    }

                    // 3. Search
                    TextField {
                        id: search
                        objectName: "line-search"
                        Layout.fillWidth: true
                        implicitHeight: 46
                        placeholderText: qsTr("searchLines")
                        leftPadding: 42
                        rightPadding: text !== "" ? 44 : 14
                        font.family: OrvikTheme.fontFamily
                        font.pixelSize: OrvikTheme.fontBody
                        color: OrvikTheme.text
                        placeholderTextColor: OrvikTheme.textFaint
                        selectByMouse: true
                        onTextChanged: lines.searchText = text
                        onAccepted: linesPage.dismissKeyboard()
                        background: Rectangle {
                            radius: OrvikTheme.radius
                            color: OrvikTheme.surface
                            border.width: search.activeFocus ? 1.5 : 1
                            border.color: search.activeFocus ? OrvikTheme.primary : OrvikTheme.outline
                            OrvikFocusRing { shown: search.activeFocus; targetRadius: parent.radius }
                            OrvikIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                x: 14
                                name: "search"
                                size: 18
                                color: OrvikTheme.textMuted
                            }
                        }
                        ToolButton {
                            id: clearButton
                            objectName: "line-search-clear"
                            visible: search.text !== ""
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.rightMargin: 4
                            implicitWidth: 38
                            implicitHeight: 38
                            Accessible.name: qsTr("close")
                            onClicked: search.clear()
                            background: Item {
                                OrvikFocusRing {
                                    anchors.margins: 0
                                    shown: clearButton.visualFocus
                                    targetRadius: width / 2
                                }
                            }
                            contentItem: OrvikIcon { name: "close"; size: 16; color: OrvikTheme.textMuted }
                        }
                    }

                    // 4. The catalogue
                    AsyncPanel {
                        id: catalogue
                        objectName: "line-catalogue"
                        Layout.fillWidth: true
                        Layout.preferredHeight: implicitHeight
                        value: ({
                            loading: lines.phase === LinesModel.Loading,
                            error: lines.phase === LinesModel.Error ? { code: -1, key: lines.errorKey } : null,
                            data: lines.phase === LinesModel.Data ? true : undefined
                        })
                        onRetry: lines.retry()
                        content: Component {
                            ColumnLayout {
                                spacing: linesPage.compact ? 12 : 16

                                // Toolbar: region, test all, help
                                GridLayout {
                                    id: toolbar
                                    objectName: "line-toolbar"
                                    readonly property bool stacked: width < 280 || linesPage.scaled14 > 19
                                    Layout.fillWidth: true
                                    columns: stacked ? 1 : 3
                                    columnSpacing: 8
                                    rowSpacing: 8

                                    Rectangle {
                                        id: regionButton
                                        objectName: "line-region-menu"
                                        Layout.fillWidth: true
                                        implicitHeight: 40
                                        radius: 20
                                        color: regionArea.containsMouse ? OrvikTheme.surfaceMuted : OrvikTheme.surface
                                        border.color: OrvikTheme.outline
                                        Accessible.role: Accessible.Button
                                        Accessible.name: summary.text
                                        Accessible.onPressAction: linesPage.openRegionPicker()
                                        OrvikPressArea {
                                            id: regionArea
                                            anchors.fill: parent
                                            ringRadius: regionButton.radius
                                            hoverEnabled: true
                                            cursorShape: Qt.PointingHandCursor
                                            onClicked: linesPage.openRegionPicker()
                                        }
                                        RowLayout {
                                            anchors.fill: parent
                                            anchors.leftMargin: 12
                                            anchors.rightMargin: 10
                                            spacing: 6
                                            OrvikIcon {
                                                name: "filter"
                                                size: 16
                                                color: OrvikTheme.textMuted
                                            }
                                            OrvikText {
                                                id: summary
                                                objectName: "line-filter-summary-" + (lines.regionCode !== "" ? lines.regionCode : "all")
                                                text: (lines.regionCode !== "" ? lines.regionLabel : qsTr("all"))
                                                      + " · " + lines.shownCount
                                                role: "small"
                                                color: OrvikTheme.text
                                                font.weight: Font.Medium
                                                wrapMode: Text.NoWrap
                                                elide: Text.ElideRight
                                                Layout.fillWidth: true
                                            }
                                            OrvikIcon {
                                                name: "expand"
                                                size: 16
                                                color: OrvikTheme.textMuted
                                            }
                                        }
                                    }

                                    OrvikButton {
                                        id: measureAll
                                        objectName: "measure-all-lines"
                                        label: lines.shownMeasuring ? "measuringLatency" : "measureAll"
                                        iconName: lines.shownMeasuring ? "" : "refresh"
                                        busy: lines.shownMeasuring
                                        secondary: true
                                        enabled: lines.canMeasureAll
                                        implicitHeight: 40
                                        leftPadding: 14
                                        rightPadding: 16
                                        font.pixelSize: OrvikTheme.fontSmall
                                        Layout.fillWidth: toolbar.stacked
                                        onClicked: lines.measureAll()
                                    }

                                    ToolButton {
                                        id: help
                                        objectName: "line-latency-help"
                                        implicitWidth: 40
                                        implicitHeight: 40
                                        Layout.alignment: toolbar.stacked ? Qt.AlignLeft : Qt.AlignVCenter
                                        Accessible.name: qsTr("latencyHint")
                                        onClicked: hint.open()
                                        background: Rectangle {
                                            radius: 20
                                            color: help.hovered ? OrvikTheme.surfaceMuted : "transparent"
                                            OrvikFocusRing { anchors.margins: 0; shown: help.visualFocus; targetRadius: 20 }
                                        }
                                        contentItem: OrvikIcon { name: "help"; size: 20; color: OrvikTheme.textMuted }
                                        ToolTip {
                                            id: hint
                                            objectName: "line-latency-hint"
                                            text: qsTr("latencyHint")
                                            timeout: 3000
                                            width: Math.min(implicitWidth, 260)
                                            contentItem: Text {
                                                text: hint.text
                                                wrapMode: Text.Wrap
                                                color: OrvikTheme.textOnInk
                                                font.family: OrvikTheme.fontFamily
                                                font.pixelSize: OrvikTheme.fontSmall
                                            }
                                            background: Rectangle { radius: 8; color: OrvikTheme.ink }
                                        }
                                    }
                                }

                                // Probes run only while the tunnel is down (through it they
                                // would time the tunnel): say so instead of a silent "Test all".
                                OrvikText {
                                    objectName: "line-latency-connected-hint"
                                    visible: lines.connected
                                    text: qsTr("latencyWhileConnected")
                                    role: "small"
                                    color: OrvikTheme.textMuted
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                }

                                // Spoken summary of what the list holds.
                                Item {
                                    objectName: "line-count-summary"
                                    Layout.preferredHeight: 0
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: qsTr("availableLines") + " · " + lines.shownCount
                                }

                                // A search that finds nothing says so in the screen's own words.
                                EmptyPanel {
                                    objectName: "lines-empty"
                                    readonly property bool filtered: lines.searchText !== ""
                                    title: filtered ? "noMatchingLines" : "emptyTitle"
                                    message: filtered ? "noMatchingLinesHint" : "emptyBody"
                                    visible: lines.groups.count === 0
                                    Layout.fillWidth: true
                                    Layout.preferredHeight: visible ? implicitHeight : 0
                                }
                            }
                        }
                    }
                }
            }

            footer: Item {
                width: body.width
                height: body.padding
            }

            // A group: its heading, then its lines as rows in one card or as cards.
            delegate: Item {
                id: group
                required property int level
                required property string title
                required property int count
                required property var tiles
                width: body.width
                height: groupColumn.implicitHeight

                ColumnLayout {
                    id: groupColumn
                    x: body.columnX
                    width: body.columnWidth
                    spacing: 8

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        OrvikText {
                            objectName: "line-group-" + group.level
                            text: group.title !== "" ? group.title : qsTr("lines")
                            role: "heading"
                            wrapMode: Text.NoWrap
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        Rectangle {
                            implicitWidth: countText.implicitWidth + 16
                            implicitHeight: 22
                            radius: 11
                            color: OrvikTheme.surfaceMuted
                            OrvikText {
                                id: countText
                                objectName: "line-group-count-" + group.level
                                anchors.centerIn: parent
                                role: "caption"
                                text: group.count
                            }
                        }
                    }

                    // Rows: one card holding the group's lines, divided by hairlines.
                    Rectangle {
                        visible: linesPage.layout !== LineLayout.Cards
                        Layout.fillWidth: true
                        Layout.preferredHeight: visible ? rowColumn.implicitHeight + 8 : 0
                        radius: OrvikTheme.radius
                        color: OrvikTheme.surface
                        border.color: OrvikTheme.outline
                        Column {
                            id: rowColumn
                            x: 4
                            y: 4
                            width: parent.width - 8
                            spacing: 1
                            Repeater {
                                model: linesPage.layout !== LineLayout.Cards ? group.tiles : null
                                delegate: LineRow {
                                    required property int index
                                    width: rowColumn.width
                                    selected: lineId === lines.selectedLineId
                                    dense: linesPage.layout === LineLayout.Compact
                                    stacked: width < 240 || linesPage.scaled14 > 22
                                    divider: index < group.count - 1 && !selected
                                    onChosen: linesPage.choose(lineId)
                                    onMeasureRequested: lines.measureLine(lineId)
                                }
                            }
                        }
                    }

                    // Cards: two to a row, or one when space or text size call for it.
                    GridLayout {
                        id: cardGrid
                        visible: linesPage.layout === LineLayout.Cards
                        readonly property int perRow: width < 300 || linesPage.scaled14 > 20 ? 1 : 2
                        Layout.fillWidth: true
                        columns: perRow
                        columnSpacing: 10
                        rowSpacing: 10
                        Repeater {
                            model: linesPage.layout === LineLayout.Cards ? group.tiles : null
                            delegate: LineCard {
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                Layout.preferredWidth: (cardGrid.width - (cardGrid.perRow - 1) * 10) / cardGrid.perRow
                                selected: lineId === lines.selectedLineId
                                onChosen: linesPage.choose(lineId)
                                onMeasureRequested: lines.measureLine(lineId)
                            }
                        }
                        // The last row keeps its card at half width.
                        Item {
                            visible: linesPage.layout === LineLayout.Cards && cardGrid.perRow === 2
                                     && group.count % 2 === 1
                            Layout.fillWidth: true
                            Layout.preferredWidth: (cardGrid.width - 10) / 2
                            Layout.preferredHeight: 1
                        }
                    }
                }
            }
        }
    }

    // Region picker
    LinePickerSheet {
        id: regionPicker
        objectName: "line-region-picker"
        property int openedEpoch: 0
        title: "lineRegionPicker"
        searchable: true
        searchKey: "region-picker-search"
        searchHint: "searchRegions"
        onChosen: function (code) {
            lines.pickRegion(code, openedEpoch)
        }

        model: lines.regions
        delegate: Item {
            id: option
            required property string code
            required property string label
            required property int count
            required property bool noMatch
            width: regionPicker.rowWidth
            implicitHeight: noMatch ? noMatchText.implicitHeight + 24 : choiceRow.implicitHeight
            height: implicitHeight

            OrvikText {
                id: noMatchText
                objectName: "region-no-match"
                visible: option.noMatch
                anchors.centerIn: parent
                role: "small"
                text: qsTr("noMatchingRegions")
            }
            PickerRow {
                id: choiceRow
                objectName: "region-option-" + (option.code !== "" ? option.code : "all")
                visible: !option.noMatch
                width: option.width
                title: option.code !== "" ? option.label : qsTr("all")
                trailing: String(option.count)
                current: option.code === lines.regionCode
                onTapped: regionPicker.choose(option.code)
                LineFlag { iso: option.code; size: 32 }
            }
        }
    }
    Binding {
        target: lines.regions
        property: "search"
        value: regionPicker.searchText
    }

    // Layout picker
    LinePickerSheet {
        id: layoutPicker
        objectName: "line-layout-picker"
        title: "lineLayout"
        onChosen: function (layout) {
            Orvik.perform(linesPage, function () { return lines.setLayout(layout) })
        }

        model: lines.layouts
        delegate: PickerRow {
            id: layoutRow
            required property int layout
            required property string name
            required property string label
            required property string hint
            objectName: "line-layout-" + name
            width: layoutPicker.rowWidth
            title: qsTr(label)
            subtitle: qsTr(hint)
            current: layout === linesPage.layout
            onTapped: layoutPicker.choose(layout)
            Rectangle {
                width: 44
                height: 44
                radius: 12
                color: OrvikTheme.surfaceMuted
                border.color: OrvikTheme.outline
                OrvikIcon {
                    anchors.centerIn: parent
                    name: "layout-" + layoutRow.name
                    size: 24
                    weight: 1.6
                    color: OrvikTheme.primary
                }
            }
        }
    }

    PageQuestionHost {
        questions: lines.questions
        page: linesPage
    }
}
