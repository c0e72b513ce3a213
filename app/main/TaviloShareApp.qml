import QtQuick
import TaviloShare
import QtQuick.Controls.Basic

// The root: title, theme mode and the one navigation stack.
ApplicationWindow {
    id: root
    objectName: "taviloShareApp"

    title: "Tavilo Share"
    width: 1280
    height: 720
    visible: false
    color: Theme.colors.pageBackground

    readonly property alias appState: appState
    readonly property alias navigator: stack

    // Handed down unchanged to every screen that offers the dark-mode switch.
    function setDarkMode(on) {
        appState.setDarkMode(on);
    }

    TaviloShareAppState {
        id: appState
    }

    Binding {
        target: Theme
        property: "dark"
        value: appState.darkMode
    }

    StackView {
        id: stack
        objectName: "navigator"
        anchors.fill: parent
        initialItem: PlaceholderScreen {
            setDarkMode: root.setDarkMode
        }

        function popToFirst() {
            pop(null);
        }
    }
}
