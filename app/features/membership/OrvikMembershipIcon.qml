import QtQuick
import Velmora.Ui
import Velmora.Membership

// The crown mark of the membership screen and the channel sheet.
CrownPainter {
    property real size: 20
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    color: OrvikTheme.primary
}
