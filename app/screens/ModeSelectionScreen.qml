import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The choice between LAN and Internet for hosting or accessing a share.
ScreenPage {
    id: page

    property int action: ShareAction.Host
    // The root's dark-mode setter, handed over by the landing screen.
    property var setDarkMode
    readonly property alias screenState: modeState

    objectName: "modeSelectionScreen"

    ModeSelectionScreenState {
        id: modeState
        action: page.action
        onOpenRequested: (action, mode) => page.StackView.view.push(
            action === ShareAction.Access ? accessScreen : hostSetupScreen, { mode: mode })
        onCloseRequested: page.StackView.view.pop()
        onDarkModeRequested: on => page.setDarkMode(on)
        onMenuOpenChanged: menuOpen ? modeMenu.open() : modeMenu.close()
    }

    // Where the cards lead: the screen that sets up a share and the screen that connects to one,
    // each opened with the chosen ShareMode as `mode`. Until those screens exist, a page that
    // names the choice stands in for them.
    Component {
        id: hostSetupScreen
        PendingShareScreen {
            objectName: "hostSetupScreen"
            action: ShareAction.Host
        }
    }
    Component {
        id: accessScreen
        PendingShareScreen {
            objectName: "accessScreen"
            action: ShareAction.Access
        }
    }

    header: TopBar {
        transparent: true
        leading: IconToolButton {
            objectName: "modeMenuButton"
            iconName: "menu"
            tip: "Open menu"
            onClicked: modeState.menuOpen = true
        }
    }

    ScrollingColumn {
        anchors.fill: parent
        maxContentWidth: ScreenLayout.modeContentWidth
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 96
            implicitHeight: 96
            radius: 32
            color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                           0.12)

            AppIcon {
                anchors.centerIn: parent
                size: 52
                glyph: "swap"
                color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
            }
        }
        Text {
            objectName: "modeHeading"
            Layout.fillWidth: true
            Layout.topMargin: 24
            text: modeState.heading
            color: Theme.colors.displayText
            font.pixelSize: 30
            font.weight: Font.ExtraBold
            font.letterSpacing: -0.8
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "modeSubline"
            Layout.fillWidth: true
            Layout.topMargin: 10
            text: modeState.subline
            color: Theme.colors.bodyLargeText
            font.pixelSize: Theme.bodyLargeFontSize
            lineHeight: Theme.bodyLargeLineHeight
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        ModeCard {
            objectName: "lanModeButton"
            Layout.fillWidth: true
            Layout.topMargin: 32
            iconName: "router"
            title: "LAN"
            subtitle: "Same Wi-Fi or local network"
            description: "Fast, direct and no relay required."
            accent: "#62A8F7"
            onClicked: modeState.open(ShareMode.Lan)
        }
        ModeCard {
            objectName: "internetModeButton"
            Layout.fillWidth: true
            Layout.topMargin: 16
            iconName: "globe"
            title: "INTERNET"
            subtitle: "Share with devices anywhere"
            description: "Uses a secure Tavilo Share relay connection."
            accent: "#2F80ED"
            onClicked: modeState.open(ShareMode.Internet)
        }
    }

    ModeMenu {
        id: modeMenu
        objectName: "modeMenu"
        screenState: modeState
        interactive: page.StackView.status === StackView.Active
        onAboutToShow: modeState.menuOpen = true
        onAboutToHide: modeState.menuOpen = false
    }
}
