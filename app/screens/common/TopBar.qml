import QtQuick
import QtQuick.Layouts
import TaviloShare

// A screen's title bar: one leading control, an optional title and trailing actions.
Rectangle {
    id: bar

    property string title
    property bool transparent: false
    property alias leading: leadingHolder.data
    default property alias actions: actionRow.data

    implicitHeight: 64
    color: transparent ? "transparent" : Theme.colors.topBarBackground

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 8

        Item {
            id: leadingHolder
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
        Text {
            Layout.fillWidth: true
            text: bar.title
            color: Theme.colors.topBarForeground
            font.pixelSize: 20
            font.weight: Font.Bold
            elide: Text.ElideRight
        }
        Row {
            id: actionRow
            spacing: 4
        }
    }
}
