import QtQuick
import QtQuick.Layouts
import TaviloShare

// The landing screen's promise about the user's files.
Item {
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    RowLayout {
        id: row
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, parent.width)
        spacing: 8

        AppIcon {
            size: 18
            glyph: "shield"
            color: Theme.colors.bodySmallText
        }
        Text {
            Layout.fillWidth: true
            text: "Direct transfer · original files stay on your device"
            color: Theme.colors.bodySmallText
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
}
