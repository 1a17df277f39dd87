pragma Singleton
import QtQuick

// Light and dark palettes, type scale, spacing and motion. The root sets `mode`; colours move
// between the palettes over `transitionDuration` (linear), so every component follows at once.
QtObject {
    id: theme

    property string mode: "light"           // "light" or "dark"
    property bool reducedMotion: false
    property int transitionDuration: 200
    readonly property bool dark: mode === "dark"

    // 0 = light, 1 = dark; animated on mode changes.
    property real shade: dark ? 1 : 0
    Behavior on shade {
        enabled: !theme.reducedMotion && theme.transitionDuration > 0
        NumberAnimation { duration: theme.transitionDuration; easing.type: Easing.Linear }
    }

    function mix(a, b, t) {
        return Qt.rgba(a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t,
                       a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t)
    }
    function pick(light, dark) { return mix(Qt.color(light), Qt.color(dark), shade) }
    function alpha(c, a) { var q = Qt.color(c); return Qt.rgba(q.r, q.g, q.b, a) }
    function motion(ms) { return reducedMotion ? 0 : ms }

    // Surfaces
    readonly property color background: pick("#F6F8F3", "#101511")
    readonly property color surface: pick("#FFFFFF", "#18201A")
    readonly property color surfaceRaised: pick("#FFFFFF", "#1F2921")
    readonly property color surfaceMuted: pick("#EEF2EA", "#222C24")
    readonly property color outline: pick("#DCE3D6", "#313D33")
    readonly property color hairline: pick("#E7ECE2", "#263028")
    readonly property color scrim: pick("#66101511", "#99000000")

    // Text
    readonly property color text: pick("#17201A", "#E8EFE6")
    readonly property color textMuted: pick("#5B675E", "#A3B1A6")
    readonly property color textFaint: pick("#8A968C", "#6F7D72")

    // Brand: bamboo greens and panda ink
    readonly property color primary: pick("#2F7D4E", "#78C98F")
    readonly property color primaryStrong: pick("#22603B", "#9BDCAC")
    readonly property color textOnPrimary: pick("#FFFFFF", "#0E2416")
    readonly property color primarySoft: pick("#E1F0E2", "#1F3A27")
    readonly property color textOnPrimarySoft: pick("#1F5634", "#BFE8C9")
    readonly property color bamboo: pick("#7DBB5A", "#8FD06B")
    readonly property color bambooDeep: pick("#3F8A3A", "#5FAE55")
    readonly property color bambooNode: pick("#2E6B2C", "#3F7F3B")
    readonly property color ink: pick("#1F2A24", "#EEF3EC")
    readonly property color textOnInk: pick("#F4F7F1", "#17201A")
    readonly property color inkMuted: pick("#B8C6BB", "#4F5D53")
    readonly property color blush: pick("#F2B8B0", "#E49B92")

    // Tones
    readonly property color success: pick("#2E8B57", "#6FD197")
    readonly property color textOnSuccess: pick("#FFFFFF", "#0B2416")
    readonly property color successSoft: pick("#E0F3E7", "#173A25")
    readonly property color error: pick("#C23B32", "#FF8A80")
    readonly property color textOnError: pick("#FFFFFF", "#3A0B08")
    readonly property color errorSoft: pick("#FBE5E2", "#45201C")
    // Controls: borders of unticked boxes and the off state of switches must read on both the
    // light and the dark surfaces (the hairline outline is too faint for that).
    readonly property color controlBorder: pick("#7C897F", "#8A998D")
    readonly property color switchTrackOff: pick("#D5DDD1", "#3A463C")
    readonly property color switchThumbOff: pick("#FFFFFF", "#C9D4CB")
    // Drawn behind the mascot's black ink on dark surfaces so its ears and limbs stay visible.
    readonly property color mascotBackdrop: "#B5D1B2"
    // The keyboard focus ring: strong against the background and surfaces of either palette.
    readonly property color focusRing: pick("#22603B", "#9BDCAC")
    readonly property color neutralBar: pick("#1F2A24", "#E6EEE4")
    readonly property color textOnNeutralBar: pick("#F4F7F1", "#17201A")

    // Panel tones
    function panelColor(tone) {
        return tone === "bamboo" ? primarySoft : tone === "ink" ? ink : surface
    }
    function panelText(tone) {
        return tone === "bamboo" ? textOnPrimarySoft : tone === "ink" ? textOnInk : text
    }
    function panelMuted(tone) {
        return tone === "bamboo" ? mix(textOnPrimarySoft, primarySoft, 0.3)
             : tone === "ink" ? mix(textOnInk, ink, 0.3) : textMuted
    }
    function panelBorder(tone) {
        return tone === "paper" || tone === undefined ? outline : "transparent"
    }

    // Type
    readonly property string fontFamily: "Noto Sans"
    readonly property int fontHero: 28
    readonly property int fontTitle: 21
    readonly property int fontHeading: 17
    readonly property int fontBody: 15
    readonly property int fontSmall: 13
    readonly property int fontCaption: 12
    readonly property real lineHeight: 1.25

    // Space and shape
    readonly property int space1: 4
    readonly property int space2: 8
    readonly property int space3: 12
    readonly property int space4: 16
    readonly property int space5: 20
    readonly property int space6: 24
    readonly property int space8: 32
    readonly property int radiusSmall: 10
    readonly property int radius: 16
    readonly property int radiusLarge: 24
    readonly property int controlHeight: 48
    readonly property int pageMaxWidth: 680
    readonly property int entryMaxWidth: 520

    // Motion
    readonly property int motionQuick: motion(120)
    readonly property int motionStandard: motion(200)
    readonly property int motionSlow: motion(320)
}
