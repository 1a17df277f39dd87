import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Screen
import Velmora.Security

// One verdict: its level mark, title and detail, the value (addresses masked until tapped), the
// advice and, when the advice leads somewhere, a "Fix" button.
OrvikPanel {
    id: card
    required property string itemId
    required property string title
    required property string detail
    required property int level
    required property string advice
    required property string shownValue
    required property bool maskable
    required property bool revealed
    required property string fixRoute
    required property bool fixOnTop
    signal revealToggled(string id)

    readonly property color warnColor: OrvikTheme.pick("#A8650F", "#F2B65E")
    readonly property color levelColor: level === SecurityCheckModel.Pass ? OrvikTheme.success
                                      : level === SecurityCheckModel.Warn ? warnColor
                                      : level === SecurityCheckModel.Risk ? OrvikTheme.error
                                      : OrvikTheme.textMuted
    readonly property string levelKey: level === SecurityCheckModel.Pass ? "checkPass"
                                     : level === SecurityCheckModel.Warn ? "checkWarn"
                                     : level === SecurityCheckModel.Risk ? "checkRisk" : "checkInfo"

    objectName: "check-item-" + itemId
    padding: 16
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Rectangle {
            objectName: "check-level-" + card.itemId
            implicitWidth: 36
            implicitHeight: 36
            radius: 18
            color: OrvikTheme.alpha(card.levelColor, 0.14)
            Layout.alignment: Qt.AlignTop
            Accessible.role: Accessible.Graphic
            Accessible.name: qsTr(card.levelKey)
            readonly property string levelKey: card.levelKey
            OrvikIcon {
                anchors.centerIn: parent
                size: 20
                color: card.levelColor
                name: card.level === SecurityCheckModel.Pass ? "check-circle"
                    : card.level === SecurityCheckModel.Warn ? "alert"
                    : card.level === SecurityCheckModel.Risk ? "error" : "info"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                OrvikText {
                    text: qsTr(card.title)
                    role: "heading"
                    Layout.fillWidth: true
                }
                OrvikText {
                    text: qsTr(card.levelKey)
                    role: "caption"
                    color: card.levelColor
                    font.weight: Font.DemiBold
                }
            }
            OrvikText {
                objectName: "check-detail-" + card.itemId
                readonly property string key: card.detail
                text: qsTr(card.detail)
                role: "small"
                Layout.fillWidth: true
            }
        }
    }

    // The value: a tap shows or hides the full address.
    AbstractButton {
        id: valueButton
        objectName: "check-value-" + card.itemId
        visible: card.shownValue !== ""
        enabled: card.maskable
        Layout.fillWidth: true
        Layout.leftMargin: 48
        implicitHeight: valueRow.implicitHeight + 8
        hoverEnabled: true
        readonly property string shownText: card.shownValue
        Accessible.role: card.maskable ? Accessible.Button : Accessible.StaticText
        Accessible.name: card.shownValue
        onClicked: card.revealToggled(card.itemId)
        contentItem: RowLayout {
            id: valueRow
            spacing: 8
            OrvikText {
                text: card.shownValue
                role: "body"
                wrapMode: Text.WrapAnywhere
                Layout.fillWidth: true
            }
            OrvikIcon {
                visible: card.maskable
                name: card.revealed ? "lock" : "search"
                size: 16
                color: OrvikTheme.textFaint
            }
        }
        background: Rectangle {
            radius: OrvikTheme.radiusSmall
            color: valueButton.hovered && card.maskable ? OrvikTheme.surfaceMuted : "transparent"
        }
    }

    OrvikText {
        objectName: "check-advice-" + card.itemId
        visible: card.advice !== ""
        text: card.advice === "" ? "" : qsTr(card.advice)
        role: "small"
        color: card.levelColor
        Layout.fillWidth: true
        Layout.leftMargin: 48
    }

    OrvikButton {
        objectName: "check-fix-" + card.itemId
        visible: card.fixRoute !== ""
        label: "checkFix"
        secondary: true
        implicitHeight: 40
        Layout.leftMargin: 48
        onClicked: {
            if (card.fixOnTop)
                Navigator.push(card.fixRoute)
            else
                Navigator.replace(card.fixRoute)
        }
    }
}
