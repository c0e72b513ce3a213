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

    Component {
        id: splashScreen
        SplashScreen {
            setDarkMode: root.setDarkMode
        }
    }

    StackView {
        id: stack
        objectName: "navigator"
        anchors.fill: parent
        // Created by the stack, so that replacing the splash also disposes of it.
        initialItem: splashScreen

        // A screen that replaces another fades in over it.
        readonly property int replaceFadeMs: 450
        replaceEnter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: stack.replaceFadeMs }
        }
        replaceExit: Transition {
            PauseAnimation { duration: stack.replaceFadeMs }
        }

        function popToFirst() {
            pop(null);
        }
    }
}
