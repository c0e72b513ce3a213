import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One entry of a card: an icon, a title, a sub-line and an optional trailing control.
ItemDelegate {
    id: entry

    property string glyph
    property string title
    property string subtitle
    property alias trailing: trailingSlot.data

    Layout.fillWidth: true
    implicitHeight: 72
    opacity: enabled ? 1 : 0.45
    background: Rectangle {
        radius: 12
        color: entry.hovered && entry.hoverEnabled ? Theme.colors.surfaceContainerHighest : "transparent"
    }
    contentItem: RowLayout {
        spacing: 16
        AppIcon {
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            glyph: entry.glyph
            color: Theme.colors.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: entry.title
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.colors.titleText
                // Two lines before eliding: a narrow window beside a switch leaves little room.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                text: entry.subtitle
                font.pixelSize: 13
                color: Theme.colors.bodySmallText
                elide: Text.ElideRight
            }
        }
        Item {
            id: trailingSlot
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
}
