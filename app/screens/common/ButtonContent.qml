import QtQuick
import TaviloShare

// An icon followed by a label, centred: the content of the themed buttons that carry an icon.
Item {
    id: content

    property string iconName
    property string text
    property font font: Theme.buttonFont
    property color color

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    Row {
        id: row
        anchors.centerIn: parent
        width: Math.min(implicitWidth, content.width)
        spacing: 12

        AppIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: content.iconName !== ""
            glyph: content.iconName
            color: content.color
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, content.width - (content.iconName !== "" ? 36 : 0))
            text: content.text
            font: content.font
            color: content.color
            elide: Text.ElideRight
        }
    }
}
