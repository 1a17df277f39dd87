import QtQuick
import Velmora.Ui

// Nothing to list yet: the resting mascot, "emptyTitle" and "emptyBody".
OrvikStatePanel {
    title: "emptyTitle"
    message: "emptyBody"
    illustration: Component {
        OrvikMascot { size: 112; phase: "disconnected"; greeting: false }
    }
}
