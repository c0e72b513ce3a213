import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The about box: logo, name, version, what the application does, and the way to the licences.
AppDialog {
    id: dialog

    required property LandingScreenState screenState

    readonly property int logoSize: 52

    objectName: "aboutDialog"

    header: RowLayout {
        spacing: 16

        Image {
            Layout.leftMargin: 24
            Layout.topMargin: 24
            Layout.preferredWidth: dialog.logoSize
            Layout.preferredHeight: dialog.logoSize
            source: "qrc:/TaviloShare/assets/branding/tavilo_share_logo.png"
            sourceSize: Qt.size(2 * dialog.logoSize, 2 * dialog.logoSize)
            Accessible.role: Accessible.Graphic
            Accessible.name: "Tavilo Share logo"
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.rightMargin: 24
            spacing: 2

            Text {
                Layout.fillWidth: true
                text: dialog.screenState.applicationName
                color: Theme.colors.titleText
                font.pixelSize: 24
                font.weight: Font.Bold
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                text: dialog.screenState.applicationVersion
                color: Theme.colors.bodySmallText
                font.pixelSize: 14
            }
        }
    }
    contentItem: Flickable {
        implicitHeight: description.implicitHeight + 16
        contentHeight: description.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Text {
            id: description
            objectName: "aboutText"
            y: 16
            width: parent.width
            text: dialog.screenState.aboutDescription
            color: Theme.colors.bodyLargeText
            font.pixelSize: 15
            lineHeight: 1.35
            wrapMode: Text.Wrap
        }
    }
    buttons: [
        TextButton {
            objectName: "viewLicencesButton"
            text: "VIEW LICENSES"
            onClicked: licences.open()
        },
        TextButton {
            objectName: "aboutCloseButton"
            text: "CLOSE"
            onClicked: dialog.close()
        }
    ]

    LicencesDialog {
        id: licences
        entries: dialog.screenState.licences
    }
}
