import QtQuick
import TaviloShare
import QtQuick.Controls.Basic

// A check box in the theme's colours; the basic style's own follow the system.
CheckBox {
    id: box

    opacity: enabled ? 1 : 0.45
    spacing: 10
    indicator: Rectangle {
        x: box.leftPadding
        y: (box.height - height) / 2
        implicitWidth: 22
        implicitHeight: 22
        radius: 5
        color: box.checked ? Theme.colors.primary : "transparent"
        border.width: 2
        border.color: box.checked ? Theme.colors.primary : Theme.colors.bodySmallText
        AppIcon {
            anchors.centerIn: parent
            visible: box.checked
            glyph: "check"
            size: 16
            color: Theme.colors.onPrimary
        }
    }
    contentItem: Text {
        leftPadding: box.text !== "" ? box.indicator.width + box.spacing : box.indicator.width
        verticalAlignment: Text.AlignVCenter
        text: box.text
        font.pixelSize: 15
        color: Theme.colors.titleText
    }
}
