import QtQuick
import QtQuick.Layouts
import Velmora.Ui
import Velmora.Web

// Reads a document as plain text: a branded header, selectable paragraphs, the paw mark at the
// end. Texts follow the system text size.
PageBody {
    id: reader
    objectName: "html-reader"
    property string html: ""
    property string title: ""
    property string label: ""
    readonly property real textScale: Qt.application.font.pixelSize > 0
                                      ? Math.max(1, Qt.application.font.pixelSize / 14) : 1
    spacing: 14

    HtmlReaderModel { id: reading; html: reader.html }

    OrvikPanel {
        objectName: "reader-header"
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            OrvikHeadBadge { size: 44; Layout.alignment: Qt.AlignTop }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                OrvikText {
                    text: "VELMORA"
                    role: "caption"
                    font.letterSpacing: 2.4
                    font.weight: Font.DemiBold
                    color: OrvikTheme.primary
                }
                OrvikText {
                    objectName: "reader-label"
                    text: reader.label === "" ? "" : qsTr(reader.label)
                    visible: reader.label !== ""
                    role: "small"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                }
            }
        }
        OrvikText {
            objectName: "reader-title"
            text: reader.title === "" ? "" : qsTr(reader.title)
            role: "title"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
    }

    Repeater {
        model: reading.styledParagraphs
        TextEdit {
            objectName: "reader-paragraph"
            required property string modelData
            Layout.fillWidth: true
            // Rich text only to carry the 1.8 line height; the paragraph itself is escaped.
            text: modelData
            textFormat: TextEdit.RichText
            readOnly: true
            selectByMouse: true
            selectByKeyboard: true
            wrapMode: TextEdit.Wrap
            color: OrvikTheme.text
            selectionColor: OrvikTheme.primary
            selectedTextColor: OrvikTheme.textOnPrimary
            font.family: OrvikTheme.fontFamily
            font.pixelSize: Math.round(17 * reader.textScale)
        }
    }

    RowLayout {
        objectName: "reader-end"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 12
        spacing: 8
        OrvikPawMark { size: 22 }
        OrvikText {
            text: "Velmora"
            role: "small"
            font.weight: Font.DemiBold
        }
    }
}
