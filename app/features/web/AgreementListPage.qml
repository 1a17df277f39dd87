import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Web

// Every agreement the service publishes, each opening in the reader.
Item {
    id: agreementList
    objectName: "agreement-list-page"
    property var page: ({})
    property var params: ({})

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        OrvikTitleBar {
            Layout.fillWidth: true
            title: "agreements"
            onBack: Navigator.pop()
        }

        PageBody {
            Layout.fillWidth: true
            Layout.fillHeight: true

            OrvikPanel {
                Layout.fillWidth: true
                padding: 6
                spacing: 0
                Repeater {
                    model: WebDocuments.agreements
                    ItemDelegate {
                        id: row
                        required property string modelData
                        required property int index
                        objectName: "agreement-" + modelData
                        Layout.fillWidth: true
                        implicitHeight: 52
                        background: Rectangle {
                            radius: OrvikTheme.radiusSmall
                            color: row.down ? OrvikTheme.surfaceMuted
                                            : row.hovered ? OrvikTheme.alpha(OrvikTheme.primary, 0.06)
                                                          : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            OrvikIcon { name: "document"; color: OrvikTheme.primary }
                            OrvikText {
                                text: qsTr(row.modelData)
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                            }
                            OrvikIcon { name: "forward"; size: 18; color: OrvikTheme.textFaint }
                        }
                        Accessible.name: qsTr(row.modelData)
                        onClicked: Navigator.push("/legal/" + row.modelData)
                    }
                }
            }
        }
    }
}
