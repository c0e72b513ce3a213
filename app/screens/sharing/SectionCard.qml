import QtQuick
import TaviloShare
import QtQuick.Layouts

// A rounded panel that groups the content laid out in it.
ThemedCard {
    default property alias content: column.data

    implicitHeight: column.implicitHeight + 16

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        spacing: 0
    }
}
