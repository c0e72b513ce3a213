import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The guest's way into a share: paste, type or scan its link, then connect.
Page {
    id: page
    objectName: "accessScreen"

    // A ShareMode: 0 LAN, 1 Internet.
    property int mode: 0
    readonly property alias screenState: accessState

    title: "Access " + (mode === 1 ? "Internet Share" : "LAN Share")
    background: Rectangle {
        color: Theme.colors.pageBackground
    }
    header: SharingTopBar {
        title: page.title
        onBack: page.StackView.view.pop()
    }

    AccessScreenState {
        id: accessState
        mode: page.mode
        // The session screen takes this screen's place: going back leads below it.
        onInternetSessionJoined: session => page.StackView.view.replace(page, Qt.resolvedUrl("InternetSessionScreen.qml"), {session: session})
    }

    function connectToShare() {
        urlField.input.focus = false;
        passwordField.input.focus = false;
        accessState.connectToShare();
    }

    // The scanner loads the web view only when it is opened.
    function scanQrCode() {
        const scanner = page.StackView.view.push(Qt.resolvedUrl("QrScannerScreen.qml"));
        scanner.finished.connect(code => {
            page.StackView.view.pop(page);
            accessState.acceptScannedCode(code);
        });
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 48, 560)
            x: (scroll.availableWidth - width) / 2
            spacing: 16

            Item {
                implicitHeight: 16
            }
            AppIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: "qr_scanner"
                size: 72
                color: Theme.colors.primary
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Connect to a share"
                font.pixelSize: 28
                font.weight: Font.ExtraBold
                color: Theme.colors.titleText
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.mode === 1 ? "Scan or paste a secure Tavilo Share internet relay URL."
                                      : "Scan the host QR code or paste the local share URL."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodyLargeFontSize
                color: Theme.colors.bodyLargeText
            }
            FilledButton {
                id: scanShareQrButton
                objectName: "scanShareQrButton"
                Layout.fillWidth: true
                text: "SCAN QR CODE"
                contentItem: ButtonContent {
                    iconName: "qr_scanner"
                    text: scanShareQrButton.text
                    color: Theme.colors.filledButtonText
                }
                onClicked: page.scanQrCode()
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.colors.divider
                }
                Text {
                    text: "OR"
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    color: Theme.colors.bodySmallText
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.colors.divider
                }
            }
            SharingTextField {
                id: urlField
                objectName: "shareUrlField"
                Layout.fillWidth: true
                label: "Share URL"
                hint: "https://host/s/\u2026"
                icon: "link"
                error: accessState.urlError
                text: accessState.url
                input.inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                input.onTextEdited: accessState.url = input.text
                onAccepted: page.connectToShare()
            }
            SharingTextField {
                id: passwordField
                objectName: "internetPasswordField"
                Layout.fillWidth: true
                visible: page.mode === 1
                label: "Session password (if required)"
                icon: "key"
                secret: true
                hidden: accessState.passwordHidden
                error: accessState.passwordError
                text: accessState.password
                onToggleHidden: accessState.passwordHidden = !accessState.passwordHidden
                input.onTextEdited: accessState.password = input.text
                onAccepted: page.connectToShare()
            }
            OutlinedButton {
                id: connectShareButton
                objectName: "connectShareButton"
                Layout.fillWidth: true
                enabled: accessState.canConnect
                text: accessState.connecting ? "CONNECTING\u2026" : "CONNECT"
                contentItem: ButtonContent {
                    iconName: accessState.connecting ? "" : "arrow_forward"
                    text: connectShareButton.text
                    color: Theme.colors.outlinedButtonText
                }
                onClicked: page.connectToShare()
                BusyIndicator {
                    objectName: "connectingIndicator"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.leftMargin: 24
                    width: 24
                    height: 24
                    visible: accessState.connecting
                    running: visible
                }
            }
            Item {
                implicitHeight: 24
            }
        }
    }
}
