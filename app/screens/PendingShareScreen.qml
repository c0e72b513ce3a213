import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// Stands in for the host setup and access screens in builds that do not have them yet: it
// names the chosen action and mode and leads back to the mode selection.
ScreenPage {
    id: page

    property int action: ShareAction.Host
    property int mode: ShareMode.Lan

    readonly property string modeName: mode === ShareMode.Internet ? "Internet" : "LAN"

    title: (action === ShareAction.Access ? "Access a share" : "Host a share") + " · " + modeName

    header: TopBar {
        title: page.title
        leading: IconToolButton {
            objectName: "pendingBackButton"
            iconName: "arrow_back"
            tip: "Back"
            onClicked: page.StackView.view.pop()
        }
    }

    ScrollingColumn {
        anchors.fill: parent

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            size: 48
            glyph: page.mode === ShareMode.Internet ? "globe" : "router"
            color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
        }
        Text {
            Layout.fillWidth: true
            text: "This screen is not part of this build yet."
            color: Theme.colors.bodyLargeText
            font.pixelSize: Theme.bodyLargeFontSize
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
