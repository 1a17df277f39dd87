import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui

// "Announcement": the home notice's own text, over the page, when it has no web address.
Rectangle {
    id: detail
    objectName: "notice-detail"
    property string title: ""
    property string html: ""
    color: OrvikTheme.background
    visible: false
    z: 10

    // It takes the keyboard focus while open, so Escape closes it (and not the page below).
    function open() {
        visible = true
        forceActiveFocus()
    }
    function close() { visible = false }

    Keys.onEscapePressed: close()
    // Presses must not reach the page below.
    MouseArea { anchors.fill: parent }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8
            ToolButton {
                id: backButton
                objectName: "notice-detail-back"
                contentItem: OrvikIcon { name: "back" }
                background: Item {
                    OrvikFocusRing {
                        anchors.margins: 0
                        shown: backButton.visualFocus
                        targetRadius: width / 2
                    }
                }
                Accessible.name: qsTr("back")
                onClicked: detail.close()
            }
            OrvikText {
                text: qsTr("noticeDetail")
                role: "heading"
                Layout.fillWidth: true
                elide: Text.ElideRight
                wrapMode: Text.NoWrap
            }
        }
        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true
            OrvikText {
                text: detail.title === "" ? "" : qsTr(detail.title)
                role: "title"
                Layout.fillWidth: true
            }
            OrvikText {
                objectName: "notice-detail-content"
                text: detail.html
                // The service's markup; its links are not followed from here.
                textFormat: Text.RichText
                Layout.fillWidth: true
            }
        }
    }
}
