import QtQuick
import QtQuick.Controls.Basic
import Velmora.Ui
import Velmora.Extras

// The service's campaign as a small card over the host page: dragged to either side edge, kept
// clear of the host's control named obstacleKey and of every other control the host shows,
// opened by a tap, closed for the session.
Item {
    id: layer
    objectName: "campaign-layer"
    // objectName of the host's control the card must not cover.
    property string obstacleKey: ""
    // The host changes it whenever its layout moves (a counter of scroll notifications).
    property var layoutNotifier: 0
    // Where the obstacle is looked for: the host page.
    property Item host: parent

    property var position: null          // the last placed top-left point
    property var obstacles: []           // the rectangles of the host's controls in this layer
    property bool obstacleMeasured: false
    property bool repositionScheduled: false
    property var dragPosition: null      // while dragging: the undocked point

    CampaignModel {
        id: campaign
        onSessionEpochChanged: layer.position = null
    }

    readonly property var placement: {
        // The card's size is part of the answer: a new campaign places the card anew.
        if (width <= 0 || height <= 0 || campaign.cardWidth <= 0 || campaign.cardHeight <= 0)
            return null
        var from = dragPosition !== null ? dragPosition
                 : position !== null ? position : campaign.firstPlacement(width, height)
        return campaign.dock(width, height, from.x, from.y, obstacles)
    }
    readonly property bool cardShown: obstacleMeasured && campaign.wanted && !campaign.imageFailed
                                      && placement !== null && placement !== undefined

    // Finds the item named name under root.
    function findItem(root, name) {
        if (!root)
            return null
        if (root.objectName === name && root !== layer)
            return root
        var kids = root.children
        for (var i = 0; i < kids.length; ++i) {
            if (kids[i] === layer)
                continue
            var found = findItem(kids[i], name)
            if (found)
                return found
        }
        return null
    }

    // What a user can press: buttons, mouse areas and whatever takes the focus. The page's own
    // scrolling area is the ground the card lies on, not a control.
    function isControl(item) {
        return (item instanceof AbstractButton || item instanceof MouseArea || item.activeFocusOnTab)
                && !(item instanceof Flickable)
    }

    function shownOnScreen(item) {
        for (var i = item; i && i !== layer.host; i = i.parent) {
            if (!i.visible || i.opacity <= 0)
                return false
        }
        return item.width > 0 && item.height > 0
    }

    function collectControls(root, out) {
        if (!root || root === layer || !root.visible || root.opacity <= 0)
            return
        if (root !== layer.host && isControl(root))
            out.push(root)
        var kids = root.children
        for (var i = 0; i < kids.length; ++i)
            collectControls(kids[i], out)
    }

    function measureObstacle() {
        repositionScheduled = false
        var items = []
        var named = obstacleKey === "" ? null : findItem(layer.host, obstacleKey)
        if (named)
            items.push(named)
        collectControls(layer.host, items)
        var rects = []
        if (layer.width > 0) {
            for (var i = 0; i < items.length; ++i) {
                if (!shownOnScreen(items[i]))
                    continue
                var p = items[i].mapToItem(layer, 0, 0)
                var r = Qt.rect(p.x, p.y, items[i].width, items[i].height)
                // Off the layer (scrolled away): nothing to keep clear of.
                if (r.x + r.width <= 0 || r.y + r.height <= 0 || r.x >= layer.width
                        || r.y >= layer.height)
                    continue
                rects.push(r)
            }
        }
        var same = obstacleMeasured && rects.length === obstacles.length
        for (var j = 0; same && j < rects.length; ++j) {
            var a = rects[j], b = obstacles[j]
            same = a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height
        }
        if (same)
            return
        obstacles = rects
        obstacleMeasured = true
    }

    // At most one measurement pending; it runs once the current frame is done.
    function reposition() {
        if (repositionScheduled)
            return
        repositionScheduled = true
        measureTimer.restart()
    }

    Timer {
        id: measureTimer
        interval: 0
        onTriggered: layer.measureObstacle()
    }

    Component.onCompleted: reposition()
    onWidthChanged: reposition()
    onHeightChanged: reposition()
    onLayoutNotifierChanged: reposition()
    onObstacleKeyChanged: {
        obstacles = []
        obstacleMeasured = false
        reposition()
    }

    Item {
        id: card
        objectName: "campaign-card"
        visible: layer.cardShown
        x: layer.cardShown ? layer.placement.x : 0
        y: layer.cardShown ? layer.placement.y : 0
        width: campaign.cardWidth
        height: campaign.cardHeight
        readonly property real closeRoom: campaign.closable ? 24 : 0

        MouseArea {
            id: tapArea
            objectName: "campaign-open"
            x: 0
            y: card.closeRoom
            width: card.width - card.closeRoom
            height: card.height - card.closeRoom
            enabled: !campaign.opening
            preventStealing: true
            cursorShape: Qt.PointingHandCursor
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("activities")
            property point pressedAt
            property point startedFrom
            property bool dragged: false

            onPressed: function (mouse) {
                pressedAt = mapToItem(layer, mouse.x, mouse.y)
                startedFrom = Qt.point(card.x, card.y)
                dragged = false
            }
            onPositionChanged: function (mouse) {
                var now = mapToItem(layer, mouse.x, mouse.y)
                var dx = now.x - pressedAt.x
                var dy = now.y - pressedAt.y
                if (!dragged && Math.abs(dx) < 4 && Math.abs(dy) < 4)
                    return
                dragged = true
                layer.dragPosition = Qt.point(startedFrom.x + dx, startedFrom.y + dy)
            }
            onReleased: {
                if (!dragged)
                    return
                var docked = layer.placement
                layer.position = docked ? Qt.point(docked.x, docked.y) : null
                layer.dragPosition = null
            }
            onCanceled: layer.dragPosition = null
            onClicked: {
                if (!dragged)
                    Orvik.perform(layer, function () { return campaign.open() })
            }

            Item {
                objectName: "campaign-image-box"
                anchors.centerIn: parent
                width: campaign.imageWidth
                height: campaign.imageHeight
                Image {
                    objectName: "campaign-image"
                    anchors.fill: parent
                    source: campaign.imageSource
                    fillMode: Image.PreserveAspectFit
                    asynchronous: false
                    // Decoded at the size it is drawn: a large picture scaled down once, smoothly,
                    // rather than sampled every frame.
                    sourceSize: Qt.size(Math.ceil(campaign.imageWidth * Screen.devicePixelRatio),
                                        Math.ceil(campaign.imageHeight * Screen.devicePixelRatio))
                    smooth: true
                    mipmap: true
                }
            }
        }

        ToolButton {
            objectName: "campaign-close"
            visible: campaign.closable
            anchors.right: parent.right
            anchors.top: parent.top
            width: 24
            height: 24
            padding: 0
            Accessible.name: qsTr("close")
            ToolTip.visible: hovered
            ToolTip.text: qsTr("close")
            contentItem: OrvikIcon { name: "close"; size: 14; color: OrvikTheme.textOnInk }
            background: Rectangle { radius: 12; color: OrvikTheme.alpha(OrvikTheme.ink, 0.72) }
            onClicked: campaign.dismiss()
        }
    }
}
