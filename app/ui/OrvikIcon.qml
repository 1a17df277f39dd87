import QtQuick
import Velmora.Ui
import QtQuick.Shapes

// Line icons on a 24-unit grid, stroked in `color` so they follow the theme.
Item {
    id: icon
    property string name: ""
    property color color: OrvikTheme.text
    property real size: 20
    property real weight: 2
    // Whether `name` has a drawing. An unknown name draws nothing (never a stand-in glyph) and
    // is reported, so a typo shows up in the log and in the screen-quality test.
    readonly property bool known: paths.hasOwnProperty(name)
    // Checked only once the item is complete: while it is being set up the table may not be yet.
    property bool _complete: false
    function _report() {
        // The table itself, not `known`: that binding may not have caught up with a new name yet.
        if (name !== "" && !paths.hasOwnProperty(name))
            console.warn("OrvikIcon: no icon named \"" + name + "\"")
    }
    onNameChanged: if (_complete) _report()
    Component.onCompleted: {
        _complete = true
        _report()
    }

    readonly property var paths: ({
        "info": "M12 3a9 9 0 1 0 0.01 0Z M12 11v6 M12 7.5v0.2",
        "check": "M5 12.5l4.5 4.5L19 7.5",
        "check-circle": "M12 3a9 9 0 1 0 0.01 0Z M8 12.5l3 3 5-6",
        "close": "M6 6l12 12 M18 6L6 18",
        "alert": "M12 3.5L21.5 20h-19Z M12 10v4.5 M12 17.3v0.2",
        "error": "M12 3a9 9 0 1 0 0.01 0Z M12 7.5v5.5 M12 16.3v0.2",
        "refresh": "M19.5 12a7.5 7.5 0 1 1-2.2-5.3 M19.5 4v4.5H15",
        "offline": "M3 3l18 18 M8.5 16.3a5 5 0 0 1 7 0 M5 12.8a10 10 0 0 1 4-2.4 M19 12.8a10 10 0 0 0-3.3-2.2 M2 9.3a15 15 0 0 1 4.4-3 M22 9.3A15 15 0 0 0 10.5 5.1 M12 20v0.2",
        "expand": "M6 9.5l6 6 6-6",
        "arrow": "M5 12h14 M13 6l6 6-6 6",
        "back": "M19 12H5 M11 6l-6 6 6 6",
        "leaf": "M5 19c0-9 6-14 14-14 0 8-5 14-14 14Z M5 19l8-8",
        "shield": "M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6Z M8.5 12l2.5 2.5 4.5-5",
        "spark": "M12 3v5 M12 16v5 M3 12h5 M16 12h5 M6 6l2.5 2.5 M15.5 15.5L18 18 M18 6l-2.5 2.5 M8.5 15.5L6 18",
        "inbox": "M3.5 13.5l2.5-8h12l2.5 8v5h-17Z M3.5 13.5h5l1.2 2.5h4.6l1.2-2.5h5",
        "power": "M12 3v8 M6.6 6.6a7.5 7.5 0 1 0 10.8 0",
        "link": "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1 M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
        "trash": "M4 7h16 M9 7V4h6v3 M6.5 7l1 13h9l1-13 M10 11v6 M14 11v6",
        "globe": "M12 3a9 9 0 1 0 0.01 0Z M3 12h18 M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9 M12 3c-2.5 2.5-3.8 5.5-3.8 9s1.3 6.5 3.8 9",
        "badge": "M12 3l2.6 5.3 5.9 0.9-4.3 4.1 1 5.8L12 16.4l-5.2 2.7 1-5.8-4.3-4.1 5.9-0.9Z",
        "person": "M12 4a4 4 0 1 0 0.01 0Z M4.5 20.5a7.5 7.5 0 0 1 15 0",
        "stop": "M7 7h10v10H7Z",
        "lock": "M6 11h12v9H6Z M8.5 11V8a3.5 3.5 0 0 1 7 0v3",
        "search": "M10.5 4a6.5 6.5 0 1 0 0.01 0Z M15.3 15.3L20 20",
        "forward": "M9 5l7 7-7 7",
        "help": "M12 3a9 9 0 1 0 0.01 0Z M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-0.7 0.3-1 0.9-1 1.7v0.5 M12 16.8v0.2",
        "bell": "M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15Z M10 20.5a2 2 0 0 0 4 0",
        "layout-comfortable": "M4 5h16v5H4Z M4 14h16v5H4Z",
        "layout-compact": "M4 5h16 M4 9.7h16 M4 14.3h16 M4 19h16",
        "layout-cards": "M4 4h7v7H4Z M13 4h7v7h-7Z M4 13h7v7H4Z M13 13h7v7h-7Z",
        "document": "M6 3h8l4 4v14H6Z M14 3v4h4 M9 12h6 M9 16h6",
        "open-external": "M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6",
        "wallet": "M4 7h14a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H4Z M4 7l11-3v3 M16 13.5h0.2",
        "ellipsis": "M6 12h0.2 M12 12h0.2 M18 12h0.2",
        "filter": "M4 5h16l-6 7.5V19l-4 1.5v-8Z",
        "copy": "M9 9h11v11H9Z M5 15H4V4h11v1",
        "phone": "M7 3h10v18H7Z M11 18h2",
        "device": "M3 5h18v11H3Z M9 20h6 M12 16v4",
        "clock": "M12 3a9 9 0 1 0 0.01 0Z M12 7v5l3.5 2",
        "history": "M4.5 12a7.5 7.5 0 1 0 2.2-5.3 M4.5 4v4.5H9 M12 8v4l3 2",
        "gift": "M4 9h16v4H4Z M5.5 13h13v8h-13Z M12 9v12 M12 9c-1.5-3.5-5.5-4-5.5-1.5S10 9 12 9Z M12 9c1.5-3.5 5.5-4 5.5-1.5S14 9 12 9Z",
        "mail": "M3.5 6h17v12h-17Z M3.5 6.5l8.5 6.5 8.5-6.5",
        "chat": "M4 5h16v11H9l-5 4Z M8 9.5h8 M8 12.5h5",
        "receipt": "M6 3h12v18l-2-1.5-2 1.5-2-1.5-2 1.5-2-1.5-2 1.5Z M9 8h6 M9 12h6 M9 16h3",
        "wifi": "M2.5 9a14 14 0 0 1 19 0 M5.5 12.5a9.5 9.5 0 0 1 13 0 M8.5 16a5 5 0 0 1 7 0 M12 19.5v0.2",
        "plus": "M12 5v14 M5 12h14",
        "key": "M7 7.5a4.5 4.5 0 1 0 0.01 0Z M11.5 12H21 M17.5 12v3 M21 12v2.5",
        "eye": "M2.5 12c2.2-4.2 5.6-6.5 9.5-6.5s7.3 2.3 9.5 6.5c-2.2 4.2-5.6 6.5-9.5 6.5S4.7 16.2 2.5 12Z M12 9a3 3 0 1 0 0.01 0Z",
        "eye-off": "M4.5 8.6C3.7 9.6 3.1 10.7 2.5 12c2.2 4.2 5.6 6.5 9.5 6.5 1.5 0 2.9-0.3 4.2-1 M9.2 5.9c0.9-0.3 1.8-0.4 2.8-0.4 3.9 0 7.3 2.3 9.5 6.5-0.6 1.2-1.3 2.3-2.1 3.2 M9.9 9.9a3 3 0 0 0 4.2 4.2 M3.5 3.5l17 17"
    })

    implicitWidth: size
    implicitHeight: size

    OrvikShapeSlot {
        width: 24
        height: 24
        anchors.centerIn: parent
        scale: icon.size / 24
        visible: icon.known
        sourceComponent: Shape {
            antialiasing: true
            ShapePath {
                strokeColor: icon.color
                strokeWidth: icon.weight
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin
                PathSvg { path: icon.paths[icon.name] || "" }
            }
        }
    }
}
