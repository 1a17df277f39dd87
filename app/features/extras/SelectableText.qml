import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// Plain text the user can select and copy.
TextEdit {
    Layout.fillWidth: true
    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.PlainText
    color: OrvikTheme.text
    selectionColor: OrvikTheme.primary
    selectedTextColor: OrvikTheme.textOnPrimary
    font.family: OrvikTheme.fontFamily
    font.pixelSize: OrvikTheme.fontBody
}
