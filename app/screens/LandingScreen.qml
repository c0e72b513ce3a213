import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The home screen: the two main choices and the app menu.
ScreenPage {
    id: page

    // The root's dark-mode setter, handed on unchanged to the menu and the mode selection.
    property var setDarkMode
    readonly property alias screenState: landingState

    objectName: "landingScreen"

    LandingScreenState {
        id: landingState
        onModeSelectionRequested: action => page.StackView.view.push(modeSelectionScreen, {
            action: action,
            setDarkMode: page.setDarkMode
        })
        onDownloadsRequested: page.StackView.view.push(downloadsScreen)
        onHowToRequested: howToDialog.open()
        onAboutRequested: aboutDialog.open()
        onDarkModeRequested: on => page.setDarkMode(on)
        onMenuOpenChanged: menuOpen ? appMenu.open() : appMenu.close()
    }

    Component {
        id: modeSelectionScreen
        ModeSelectionScreen {}
    }
    Component {
        id: downloadsScreen
        DownloadsScreen {}
    }

    background: Rectangle {
        color: Theme.colors.pageBackground
        clip: true

        Glow {
            x: parent.width - width * 0.62
            y: -height * 0.38
            opacity: 0.12
            color: Theme.colors.primary
        }
        Glow {
            x: -width * 0.4
            y: parent.height - height * 0.58
            opacity: 0.07
            color: Theme.colors.primary
        }
    }

    header: TopBar {
        transparent: true
        leading: IconToolButton {
            objectName: "menuButton"
            iconName: "menu"
            tip: "Open menu"
            onClicked: landingState.menuOpen = true
        }
    }

    ScrollingColumn {
        objectName: "landingContent"
        anchors.fill: parent
        maxContentWidth: ScreenLayout.landingContentWidth
        spacing: 0

        TopLabel {
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 28
            text: "Share your way."
            font: Theme.displayFont
            color: Theme.colors.displayText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 12
            text: "Host your files or connect to another device."
            color: Theme.colors.bodyLargeText
            font.pixelSize: Theme.bodyLargeFontSize
            lineHeight: Theme.bodyLargeLineHeight
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        FilledButton {
            id: hostButton
            objectName: "hostButton"
            Layout.fillWidth: true
            Layout.topMargin: 36
            text: "HOST A SHARE"
            contentItem: ButtonContent {
                iconName: "folder"
                text: hostButton.text
                color: Theme.colors.filledButtonText
            }
            onClicked: landingState.chooseMode(ShareAction.Host)
        }
        OutlinedButton {
            id: accessButton
            objectName: "accessButton"
            Layout.fillWidth: true
            Layout.topMargin: 14
            text: "ACCESS A SHARE"
            contentItem: ButtonContent {
                iconName: "qr_scanner"
                text: accessButton.text
                color: Theme.colors.outlinedButtonText
            }
            onClicked: landingState.chooseMode(ShareAction.Access)
        }
        PrivacyNote {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.topMargin: 28
        }
    }

    AppMenu {
        id: appMenu
        objectName: "appMenu"
        screenState: landingState
        interactive: page.StackView.status === StackView.Active
        onAboutToShow: landingState.menuOpen = true
        onAboutToHide: landingState.menuOpen = false
    }
    HowToDialog {
        id: howToDialog
        text: landingState.howToText
    }
    AboutDialog {
        id: aboutDialog
        screenState: landingState
    }
}
