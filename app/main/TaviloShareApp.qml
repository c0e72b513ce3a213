import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The root: title, theme mode and the one navigation stack.
ApplicationWindow {
    id: root
    objectName: "taviloShareApp"

    title: "Tavilo Share"
    width: 1280
    height: 720
    visible: false
    color: Theme.colors.pageBackground
    // Qt Quick's own file, folder and message dialogs draw with the window's palette; each is
    // created when asked for, so it takes the theme of that moment.
    palette.window: Theme.colors.surface
    palette.windowText: Theme.colors.titleText
    palette.base: Theme.colors.cardColor
    palette.alternateBase: Theme.colors.surfaceContainer
    palette.text: Theme.colors.titleText
    palette.placeholderText: Theme.colors.bodySmallText
    palette.button: Theme.colors.surfaceContainerHighest
    palette.buttonText: Theme.colors.titleText
    palette.brightText: Theme.colors.onPrimary
    palette.highlight: Theme.colors.primary
    palette.highlightedText: Theme.colors.onPrimary
    palette.light: Theme.colors.surfaceContainer
    palette.midlight: Theme.colors.surfaceContainerHighest
    palette.mid: Theme.colors.outline
    palette.dark: Theme.colors.bodySmallText
    palette.shadow: Theme.colors.onSurface
    palette.toolTipBase: Theme.colors.onSurface
    palette.toolTipText: Theme.colors.surface

    readonly property alias appState: appState
    readonly property alias navigator: stack

    // Set once the user agreed to stop what runs; the next close goes through.
    property bool quitConfirmed: false

    // What closing the window stops: each screen that runs a share names it.
    function runningShares() {
        const names = [];
        for (let i = 0; i < stack.depth; ++i) {
            const screen = stack.get(i, StackView.DontLoad);
            if (screen && screen.runningShare)
                names.push(screen.runningShare);
        }
        return names;
    }

    onClosing: (close) => {
        const running = runningShares();
        if (quitConfirmed || running.length === 0)
            return;
        close.accepted = false;
        quitDialog.stopping = running.join("\n");
        quitDialog.open();
    }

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

    AppDialog {
        id: quitDialog
        objectName: "quitWhileSharingDialog"

        property string stopping

        iconName: "stop"
        title: "Stop sharing and quit?"

        Text {
            objectName: "quitWhileSharingText"
            width: parent ? parent.width : implicitWidth
            text: "Closing Tavilo Share stops " + quitDialog.stopping
                + ". Guests can no longer download."
            wrapMode: Text.Wrap
            font.pixelSize: 15
            color: Theme.colors.bodyLargeText
        }

        buttons: [
            OutlinedButton {
                objectName: "cancelQuitButton"
                text: "CANCEL"
                onClicked: quitDialog.reject()
            },
            FilledButton {
                objectName: "confirmQuitButton"
                text: "STOP AND QUIT"
                onClicked: {
                    quitDialog.accept();
                    root.quitConfirmed = true;
                    root.close();
                }
            }
        ]
    }
}
