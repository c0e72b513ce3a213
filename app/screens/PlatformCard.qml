import QtQuick
import QtQuick.Layouts
import TaviloShare

// One platform of the downloads screen: name, status badge, how to install, store line.
ThemedCard {
    id: card

    property string iconName
    property string platform
    property string badge
    property string instructions
    property string storeLine

    readonly property color accent: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
    readonly property int padding: 18

    implicitHeight: layout.implicitHeight + 2 * padding

    RowLayout {
        id: layout
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 16

        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 48
            implicitHeight: 48
            radius: 14
            color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.12)

            AppIcon {
                anchors.centerIn: parent
                glyph: card.iconName
                color: card.accent
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6

            Text {
                Layout.fillWidth: true
                text: card.platform
                color: Theme.colors.titleText
                font.pixelSize: 17
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: card.badge
                color: card.accent
                font.pixelSize: 11
                font.weight: Font.Black
                font.letterSpacing: 1.2
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 2
                text: card.instructions
                color: Theme.colors.bodyLargeText
                font.pixelSize: 14
                lineHeight: 1.3
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: card.storeLine
                color: Theme.colors.bodySmallText
                font.pixelSize: 13
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
        }
    }
}
