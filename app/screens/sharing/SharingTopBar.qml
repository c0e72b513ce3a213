import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The title bar of the sharing screens: a back control, the title and the screen's actions.
ToolBar {
    id: bar

    property string title
    default property alias actions: actionsRow.data
    signal back

    implicitHeight: 64
    background: Rectangle {
        color: Theme.colors.topBarBackground
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 16
        spacing: 8

        ToolButton {
            objectName: "backButton"
            Layout.preferredWidth: 48
            Layout.preferredHeight: 48
            onClicked: bar.back()
            contentItem: Item {
                AppIcon {
                    anchors.centerIn: parent
                    glyph: "arrow_back"
                    color: Theme.colors.topBarForeground
                }
            }
            background: Rectangle {
                radius: 24
                color: parent.hovered ? Theme.colors.surfaceContainer : "transparent"
            }
        }
        Text {
            Layout.fillWidth: true
            text: bar.title
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: Theme.colors.topBarForeground
            elide: Text.ElideRight
        }
        Row {
            id: actionsRow
            spacing: 4
        }
    }
}
