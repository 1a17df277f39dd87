import QtQuick
import Velmora.Ui
import QtQuick.Layouts

// Heading of a dialog or sheet: translated title, optional close control ("close").
RowLayout {
    id: heading
    property string title: ""
    property bool closable: false
    property string iconName: ""
    property color accent: OrvikTheme.primary
    signal closeRequested()

    spacing: 12
    Rectangle {
        visible: heading.iconName !== ""
        Layout.preferredWidth: 36
        Layout.preferredHeight: 36
        Layout.alignment: Qt.AlignTop
        radius: 18
        color: OrvikTheme.alpha(heading.accent, 0.14)
        OrvikIcon { anchors.centerIn: parent; name: heading.iconName; color: heading.accent; size: 20 }
    }
    OrvikText {
        text: heading.title === "" ? "" : qsTr(heading.title)
        role: "title"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
    }
    OrvikButton {
        objectName: "close"
        visible: heading.closable
        flat: true
        iconName: "close"
        Accessible.name: qsTr("close")
        Layout.alignment: Qt.AlignTop
        onClicked: heading.closeRequested()
    }
}
