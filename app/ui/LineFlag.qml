import QtQuick
import Velmora.Ui

// The flag of a region code. No colour emoji face is installed with the application, so a
// rounded badge with the upper-case code stands in for the flag; a code that names no flag
// shows a globe.
Item {
    id: flag
    objectName: "line-flag"

    property string iso: ""
    property real size: 32
    property bool selected: false

    // Codes that have a flag: the assigned two-letter country codes plus a few common extras.
    readonly property string flagCodes:
        "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO " +
        "BQ BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ " +
        "DK DM DO DZ EC EE EG EH ER ES ET EU FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN " +
        "GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE " +
        "KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK " +
        "ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA " +
        "PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK " +
        "SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG " +
        "UM UN US UY UZ VA VC VE VG VI VN VU WF WS XK YE YT ZA ZM ZW"
    readonly property string code: (iso || "").trim().toUpperCase()
    readonly property bool hasFlag: /^[A-Z]{2}$/.test(code) && flagCodes.indexOf(code) >= 0
    // A steady tint per code, so neighbouring badges are easy to tell apart.
    readonly property var tints: ["#2F7D4E", "#2E6A8E", "#8A5A2B", "#6B4E9B", "#A23E48",
                                  "#3E7C7A", "#7A6A2E", "#4A5D8F"]
    readonly property color tint: {
        if (!hasFlag) return OrvikTheme.primary
        var h = code.charCodeAt(0) * 31 + code.charCodeAt(1)
        return tints[h % tints.length]
    }

    implicitWidth: size
    implicitHeight: size

    Rectangle {
        id: badge
        objectName: "line-flag-badge"
        anchors.fill: parent
        radius: Math.round(flag.size * 0.3)
        color: flag.hasFlag ? OrvikTheme.alpha(flag.tint, OrvikTheme.dark ? 0.32 : 0.14)
                            : OrvikTheme.surfaceMuted
        border.width: 1
        border.color: flag.hasFlag ? OrvikTheme.alpha(flag.tint, 0.35) : OrvikTheme.outline

        Text {
            objectName: "line-flag-code"
            anchors.centerIn: parent
            visible: flag.hasFlag
            text: flag.code
            color: OrvikTheme.dark ? Qt.lighter(flag.tint, 1.9) : flag.tint
            font.family: OrvikTheme.fontFamily
            font.pixelSize: Math.max(8, Math.round(flag.size * 0.38))
            font.weight: Font.Bold
            font.letterSpacing: 0.5
        }

        OrvikIcon {
            objectName: "line-flag-globe"
            anchors.centerIn: parent
            visible: !flag.hasFlag
            name: "globe"
            size: flag.size * 0.62
            weight: 1.8
            color: OrvikTheme.textMuted
        }
    }

    Rectangle {
        objectName: "line-flag-check"
        visible: flag.selected
        width: Math.max(12, Math.round(flag.size * 0.42))
        height: width
        radius: width / 2
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: -width * 0.22
        anchors.bottomMargin: -width * 0.22
        color: OrvikTheme.primary
        border.width: 2
        border.color: OrvikTheme.surface

        OrvikIcon {
            anchors.centerIn: parent
            name: "check"
            size: parent.width * 0.72
            weight: 3
            color: OrvikTheme.textOnPrimary
        }
    }
}
