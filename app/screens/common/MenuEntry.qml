import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// One entry of a menu panel: icon, title and an optional second line.
ItemDelegate {
    id: control

    property string iconName
    property string subtitle

    Layout.fillWidth: true
    Layout.leftMargin: 12
    Layout.rightMargin: 12
    hoverEnabled: true
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12

    contentItem: RowLayout {
        spacing: 16

        AppIcon {
            glyph: control.iconName
            color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Text {
                Layout.fillWidth: true
                text: control.text
                color: Theme.colors.titleText
                font.pixelSize: 16
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                visible: control.subtitle !== ""
                text: control.subtitle
                color: Theme.colors.bodySmallText
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
    }
    background: Rectangle {
        radius: 14
        color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                       control.down ? 0.16 : control.hovered ? 0.08 : 0)
    }
}
