import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// The hero at the top of a content page: translated title and hint.
ColumnLayout {
    id: intro
    property string title: ""
    property string hint: ""
    spacing: 6
    Layout.fillWidth: true

    OrvikText {
        text: intro.title === "" ? "" : qsTr(intro.title)
        role: "hero"
        Layout.fillWidth: true
    }
    OrvikText {
        text: intro.hint === "" ? "" : qsTr(intro.hint)
        visible: intro.hint !== ""
        color: OrvikTheme.textMuted
        Layout.fillWidth: true
    }
}
