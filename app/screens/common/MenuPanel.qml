import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import TaviloShare

// The slide-in menu of a screen: "MENU", the screen's entries, and the name at the bottom.
// Colours are bound to the theme one by one: popups do not follow later palette changes.
Drawer {
    id: panel

    default property alias entries: entryColumn.data

    readonly property int panelWidth: 304

    parent: T.Overlay.overlay
    width: Math.min(panelWidth, (parent ? parent.width : panelWidth) - 56)
    height: parent ? parent.height : 0
    edge: Qt.LeftEdge
    padding: 0

    background: Rectangle {
        color: Theme.colors.drawerBackground
    }
    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0.03, 0.1, 0.24, 0.45)
    }

    contentItem: Flickable {
        clip: true
        contentHeight: Math.max(height, layout.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: layout
            width: parent.width
            height: Math.max(implicitHeight, parent.height)
            spacing: 0

            Text {
                Layout.topMargin: 28
                Layout.leftMargin: 24
                Layout.bottomMargin: 12
                text: "MENU"
                color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
                font.pixelSize: 13
                font.weight: Font.ExtraBold
                font.letterSpacing: 2
            }
            ColumnLayout {
                id: entryColumn
                Layout.fillWidth: true
                spacing: 2
            }
            Item {
                Layout.fillHeight: true
            }
            Text {
                Layout.leftMargin: 24
                Layout.bottomMargin: 24
                Layout.topMargin: 16
                text: "Tavilo Share"
                color: Theme.colors.bodySmallText
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
        }
    }
}
