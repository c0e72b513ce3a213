import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The mode selection screen's menu: the way back to the landing screen and dark mode.
MenuPanel {
    id: menu

    required property ModeSelectionScreenState screenState

    MenuEntry {
        objectName: "backToLandingButton"
        iconName: "arrow_back"
        text: "Back to Host / Access"
        subtitle: "Return to the landing page"
        onClicked: menu.screenState.backToLanding()
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        implicitHeight: 1
        color: Theme.colors.divider
    }
    DarkModeSwitch {
        objectName: "modeDarkModeToggle"
        onDarkModeChosen: on => menu.screenState.setDarkMode(on)
    }
}
