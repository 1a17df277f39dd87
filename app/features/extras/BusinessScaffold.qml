import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen

// The frame of every extras page: the title bar with one icon action (refresh unless the page
// gives its own), and a pull-to-refresh column of the intro, a gap, then the page's content.
Item {
    id: scaffold
    property string titleKey: ""
    // Returns a promise or an Operation; pull-to-refresh waits for it.
    property var onRefresh: null
    property Component intro: null
    property int spacing: 16
    // Replaces the refresh button in the title bar.
    property Component action: null
    default property alias children_: column.data
    readonly property alias refresher: refresher

    function refresh() { return refresher.start() }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.rightMargin: 8
            spacing: 0
            OrvikTitleBar {
                Layout.fillWidth: true
                title: scaffold.titleKey
                onBack: Navigator.pop()
            }
            Loader {
                sourceComponent: scaffold.action !== null ? scaffold.action : refreshButton
                Layout.alignment: Qt.AlignVCenter
            }
        }

        OrvikRefresh {
            id: refresher
            objectName: "business-refresh"
            Layout.fillWidth: true
            Layout.fillHeight: true
            operation: function () {
                return typeof scaffold.onRefresh === "function" ? Promise.resolve(scaffold.onRefresh())
                                                                : undefined
            }

            PageBody {
                id: body
                spacing: 0
                Loader {
                    Layout.fillWidth: true
                    active: scaffold.intro !== null
                    visible: active
                    sourceComponent: scaffold.intro
                }
                Item {
                    visible: scaffold.intro !== null
                    Layout.preferredHeight: scaffold.spacing
                }
                ColumnLayout {
                    id: column
                    Layout.fillWidth: true
                    spacing: 12
                }
            }
        }
    }

    Component {
        id: refreshButton
        BusinessIconButton {
            objectName: "business-refresh-button"
            iconName: "refresh"
            tip: "refresh"
            onClicked: scaffold.refresh()
        }
    }
}
