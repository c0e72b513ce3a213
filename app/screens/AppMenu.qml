import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// The landing screen's menu: downloads page, how-to, dark mode and about.
MenuPanel {
    id: menu

    required property LandingScreenState screenState

    MenuEntry {
        objectName: "downloadsButton"
        iconName: "download"
        text: "Download apps"
        subtitle: "Android, Windows, iOS and web"
        onClicked: menu.screenState.openDownloads()
    }
    MenuEntry {
        objectName: "howToButton"
        iconName: "help"
        text: "How to use"
        onClicked: menu.screenState.showHowTo()
    }
    DarkModeSwitch {
        objectName: "darkModeToggle"
        onDarkModeChosen: on => menu.screenState.setDarkMode(on)
    }
    MenuEntry {
        objectName: "aboutButton"
        iconName: "info"
        text: "About"
        onClicked: menu.screenState.showAbout()
    }
}
