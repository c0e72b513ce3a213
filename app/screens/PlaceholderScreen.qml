import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The first screen until the splash and landing screens exist.
Page {
    id: page

    property var setDarkMode

    title: "Tavilo Share"
    background: Rectangle {
        color: Theme.colors.pageBackground
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        Text {
            Layout.fillWidth: true
            text: page.title
            font: Theme.displayFont
            color: Theme.colors.displayText
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
