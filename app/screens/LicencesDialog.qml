import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The components Tavilo Share is built on, with their licences.
AppDialog {
    id: dialog

    property var entries: []

    objectName: "licencesDialog"
    title: "Licenses"

    contentItem: ListView {
        objectName: "licenceList"
        implicitHeight: contentHeight
        clip: true
        spacing: 14
        boundsBehavior: Flickable.StopAtBounds
        model: dialog.entries
        ScrollBar.vertical: ScrollBar {}

        delegate: ColumnLayout {
            required property var modelData
            width: ListView.view.width
            spacing: 2

            Text {
                Layout.fillWidth: true
                text: modelData.name
                color: Theme.colors.titleText
                font.pixelSize: 16
                font.weight: Font.Bold
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: modelData.licence
                color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
                font.pixelSize: 14
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                text: modelData.purpose
                color: Theme.colors.bodySmallText
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
        }
    }
    buttons: TextButton {
        objectName: "licencesCloseButton"
        text: "CLOSE"
        onClicked: dialog.close()
    }
}
