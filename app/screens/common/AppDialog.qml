import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import TaviloShare

// A modal dialog in the theme: optional icon, title, the content, and a row of buttons.
// Colours are bound to the theme one by one: popups do not follow later palette changes.
Dialog {
    id: dialog

    property string iconName
    property alias buttons: buttonRow.data
    readonly property int maxWidth: 520
    readonly property int windowMargin: 24

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: parent ? Math.min(maxWidth, parent.width - 2 * windowMargin) : maxWidth
    height: parent ? Math.min(implicitHeight, parent.height - 2 * windowMargin) : implicitHeight
    padding: 24
    topPadding: 8

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0.03, 0.1, 0.24, 0.5)
    }
    background: Rectangle {
        radius: 28
        color: Theme.colors.surface
        border.width: Theme.dark ? 1 : 0
        border.color: Theme.colors.outline
    }
    header: ColumnLayout {
        spacing: 12

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 24
            visible: dialog.iconName !== ""
            glyph: dialog.iconName
            color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: dialog.iconName !== "" ? 0 : 24
            visible: dialog.title !== ""
            text: dialog.title
            color: Theme.colors.titleText
            font.pixelSize: 24
            font.weight: Font.Bold
            horizontalAlignment: dialog.iconName !== "" ? Text.AlignHCenter : Text.AlignLeft
            wrapMode: Text.Wrap
        }
    }
    footer: RowLayout {
        Item {
            Layout.fillWidth: true
        }
        Row {
            id: buttonRow
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            spacing: 8
        }
    }
}
