import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// The frame of every screen: the theme's page colour behind it.
Page {
    background: Rectangle {
        color: Theme.colors.pageBackground
    }
}
