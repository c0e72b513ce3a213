import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// A flat text button for dialogs, in the accent colour.
Button {
    id: control

    flat: true
    hoverEnabled: true
    implicitHeight: 44
    leftPadding: 16
    rightPadding: 16
    font.pixelSize: 14
    font.weight: Font.ExtraBold
    font.letterSpacing: 1.2

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 22
        color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                       control.down ? 0.18 : control.hovered ? 0.09 : 0)
    }
}
