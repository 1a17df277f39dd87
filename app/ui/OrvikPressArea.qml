import QtQuick
import Velmora.Ui

// The press area of a control drawn by hand (a card, a tab, a row): a tab stop while enabled,
// pressed with Enter or Space as well as by the pointer, and ringed while it has the keyboard
// focus. Handlers read no mouse event from `clicked` (a key press sends none).
MouseArea {
    id: area
    property real ringRadius: 0

    hoverEnabled: true
    cursorShape: Qt.PointingHandCursor
    activeFocusOnTab: enabled

    Keys.onPressed: (event) => {
        if (!Orvik.isPressKey(event))
            return
        event.accepted = true
        if (!event.isAutoRepeat)
            area.clicked(null)
    }

    OrvikFocusRing {
        shown: area.activeFocus
        targetRadius: area.ringRadius
    }
}
