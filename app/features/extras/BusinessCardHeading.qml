import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// A card's heading: an icon tile and the text, translated only when asked.
RowLayout {
    id: heading
    property string text: ""
    property string icon: ""
    property bool translate: true
    // On a highlighted card the tile takes the plain surface, or it would vanish into the tint.
    property bool onTint: false
    spacing: 12
    Layout.fillWidth: true
    Rectangle {
        Layout.preferredWidth: 36
        Layout.preferredHeight: 36
        Layout.alignment: Qt.AlignTop
        radius: 10
        color: heading.onTint ? OrvikTheme.surface : OrvikTheme.primarySoft
        OrvikIcon {
            anchors.centerIn: parent
            name: heading.icon
            size: 18
            color: heading.onTint ? OrvikTheme.primary : OrvikTheme.textOnPrimarySoft
        }
    }
    OrvikText {
        objectName: "business-card-heading"
        text: heading.translate && heading.text !== "" ? qsTr(heading.text) : heading.text
        role: "heading"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
    }
}
