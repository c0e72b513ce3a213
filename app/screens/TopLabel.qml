import QtQuick
import TaviloShare

// The landing screen's tag line in a pill, led by a glowing dot.
Rectangle {
    id: label

    readonly property color accent: Theme.dark ? Theme.colors.secondary : Theme.colors.primary

    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 14
    radius: height / 2
    color: Qt.rgba(accent.r, accent.g, accent.b, 0.08)
    border.width: 1
    border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.25)

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 10

        Item {
            width: 14
            height: 14
            anchors.verticalCenter: parent.verticalCenter

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Qt.rgba(label.accent.r, label.accent.g, label.accent.b, 0.25)
            }
            Rectangle {
                anchors.centerIn: parent
                width: 8
                height: 8
                radius: 4
                color: label.accent
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "DIRECT • PRIVATE • FAST"
            color: label.accent
            font.pixelSize: 12
            font.weight: Font.ExtraBold
            font.letterSpacing: 1.6
        }
    }
}
