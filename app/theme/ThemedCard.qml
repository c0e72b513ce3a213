import QtQuick
import TaviloShare

// A card of the theme: pale fill, rounded corners and a hairline border.
Rectangle {
    radius: Theme.cardRadius
    color: Theme.colors.cardColor
    border.width: Theme.cardBorderWidth
    border.color: Theme.colors.cardBorder
}
