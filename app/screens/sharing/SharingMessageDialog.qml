import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// A modal message with a title, a body and one "OK" button.
Dialog {
    id: dialog

    property string message

    function show(heading, body) {
        title = heading;
        message = body;
        open();
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 420)
    modal: true
    padding: 24

    background: Rectangle {
        radius: 24
        color: Theme.colors.surface
    }
    header: Text {
        padding: 24
        bottomPadding: 0
        text: dialog.title
        font.pixelSize: 22
        font.weight: Font.Bold
        color: Theme.colors.titleText
        wrapMode: Text.Wrap
    }
    contentItem: Text {
        objectName: "messageText"
        text: dialog.message
        wrapMode: Text.Wrap
        font.pixelSize: 15
        color: Theme.colors.bodyLargeText
    }
    footer: RowLayout {
        Item {
            Layout.fillWidth: true
        }
        Button {
            objectName: "okButton"
            Layout.margins: 16
            text: "OK"
            flat: true
            onClicked: dialog.close()
            contentItem: Text {
                text: parent.text
                font: Theme.buttonFont
                color: Theme.colors.primary
            }
        }
    }
}
