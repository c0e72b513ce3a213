import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// One pressable transport choice: icon tile, three lines of text and a chevron.
AbstractButton {
    id: card

    property string iconName
    property string title
    property string subtitle
    property string description
    property color accent

    readonly property int tileSize: 60

    hoverEnabled: true
    padding: 20
    Accessible.role: Accessible.Button
    Accessible.name: title + ", " + subtitle

    contentItem: RowLayout {
        spacing: 18

        Rectangle {
            Layout.alignment: Qt.AlignVCenter
            implicitWidth: card.tileSize
            implicitHeight: card.tileSize
            radius: 18
            color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.12)

            AppIcon {
                anchors.centerIn: parent
                size: 30
                glyph: card.iconName
                color: card.accent
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3

            Text {
                Layout.fillWidth: true
                text: card.title
                color: Theme.colors.titleText
                font.pixelSize: 18
                font.weight: Font.Black
                font.letterSpacing: 2
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                text: card.subtitle
                color: Theme.colors.titleText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: card.description
                color: Theme.colors.bodySmallText
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
        AppIcon {
            Layout.alignment: Qt.AlignVCenter
            glyph: "chevron_right"
            color: Theme.colors.bodySmallText
        }
    }
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.dark ? Theme.colors.surface : "#F5FAFF"
        border.width: 1.5
        border.color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.45)

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b,
                           card.down ? 0.14 : card.hovered ? 0.07 : 0)
        }
    }
}
