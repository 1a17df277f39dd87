import QtQuick
import Velmora.Ui

// Body text in the theme's face and colours; callers pass translated text.
Text {
    property string role: "body"   // hero, title, heading, body, small, caption
    property string tone: "paper"  // the panel tone it sits on: paper, bamboo, ink
    // Set where the design elides on purpose; such text also shows its full text in a tooltip.
    // The screen-quality test treats any other truncated text as a fault.
    property bool elidesOnPurpose: false
    readonly property bool muted: role === "small" || role === "caption"
    color: tone === "paper" ? (muted ? OrvikTheme.textMuted : OrvikTheme.text)
                            : (muted ? OrvikTheme.panelMuted(tone) : OrvikTheme.panelText(tone))
    font.family: OrvikTheme.fontFamily
    font.pixelSize: role === "hero" ? OrvikTheme.fontHero
                  : role === "title" ? OrvikTheme.fontTitle
                  : role === "heading" ? OrvikTheme.fontHeading
                  : role === "small" ? OrvikTheme.fontSmall
                  : role === "caption" ? OrvikTheme.fontCaption : OrvikTheme.fontBody
    font.weight: role === "hero" || role === "title" ? Font.Bold
               : role === "heading" ? Font.DemiBold : Font.Normal
    lineHeight: role === "hero" ? 1.1 : OrvikTheme.lineHeight
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
}
