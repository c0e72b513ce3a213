import QtQuick
import TaviloShare
import QtQuick.Controls.Basic

// The prominent full-width action button of the theme.
Button {
    id: control

    implicitHeight: Math.max(Theme.buttonMinHeight, implicitContentHeight + topPadding + bottomPadding)
    font: Theme.buttonFont
    opacity: enabled ? 1 : 0.45

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.colors.filledButtonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: Theme.buttonRadius
        color: control.down ? Qt.darker(Theme.colors.filledButtonBackground, 1.12)
                            : control.hovered ? Qt.lighter(Theme.colors.filledButtonBackground, 1.06)
                                              : Theme.colors.filledButtonBackground
    }
}
