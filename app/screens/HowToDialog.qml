import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// How hosting and accessing a share work, step by step.
AppDialog {
    id: dialog

    property string text

    objectName: "howToDialog"
    iconName: "route"
    title: "How to use"

    contentItem: Flickable {
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Text {
            id: body
            objectName: "howToText"
            width: parent.width
            text: dialog.text
            color: Theme.colors.bodyLargeText
            font.pixelSize: 15
            lineHeight: 1.35
            wrapMode: Text.Wrap
        }
    }
    buttons: TextButton {
        objectName: "howToCloseButton"
        text: "CLOSE"
        onClicked: dialog.close()
    }
}
