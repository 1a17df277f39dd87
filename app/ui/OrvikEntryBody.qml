import QtQuick
import Velmora.Ui

// PageBody for entry screens (welcome, sign-in): at most 520 wide, 24 of padding, and at least
// as tall as the screen less 48, with the content centred in that height.
PageBody {
    padding: 24
    maxWidth: OrvikTheme.entryMaxWidth
    minimumContentHeight: Math.max(0, height - 48)
    centerVertically: true
    spacing: 18
}
