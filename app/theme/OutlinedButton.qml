import QtQuick
import TaviloShare
import QtQuick.Controls.Basic

// The secondary full-width action button of the theme.
Button {
    id: control

    implicitHeight: Math.max(Theme.buttonMinHeight, implicitContentHeight + topPadding + bottomPadding)
    font: Theme.buttonFont
    opacity: enabled ? 1 : 0.45

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.colors.outlinedButtonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: Theme.buttonRadius
        color: control.down || control.hovered ? Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.10)
                                               : Theme.colors.outlinedButtonBackground
        border.width: Theme.outlinedButtonBorderWidth
        border.color: Theme.colors.outlinedButtonBorder
    }
}
