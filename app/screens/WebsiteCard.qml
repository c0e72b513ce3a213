import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The downloads screen's way to the official website, as one pressable card.
AbstractButton {
    id: card

    readonly property color accent: Theme.dark ? Theme.colors.secondary : Theme.colors.primary

    hoverEnabled: true
    padding: 18
    text: "Official download website"
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: RowLayout {
        spacing: 16

        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: 14
            color: Theme.colors.primary

            AppIcon {
                anchors.centerIn: parent
                glyph: "globe"
                color: "white"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Text {
                Layout.fillWidth: true
                text: card.text
                color: Theme.colors.titleText
                font.pixelSize: 16
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: "Open securely inside Tavilo Share"
                color: Theme.colors.bodySmallText
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
        AppIcon {
            glyph: "arrow_forward"
            color: card.accent
        }
    }
    background: Rectangle {
        radius: Theme.cardRadius
        color: Theme.colors.cardColor
        border.width: 1.5
        border.color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.5)

        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b,
                           card.down ? 0.14 : card.hovered ? 0.07 : 0)
        }
    }
}
