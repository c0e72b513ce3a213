import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtWebChannel
import QtWebEngine

// The camera scanner: a local page runs the camera and decodes; the first code closes it.
Page {
    id: page
    objectName: "qrScannerScreen"

    readonly property alias screenState: scannerState
    readonly property url scannerPage: "qrc:/TaviloShare/assets/web_scanner/index.html"
    // Emitted once, with the trimmed code; the opener closes the screen.
    signal finished(string code)

    title: "Scan share QR"
    background: Rectangle {
        color: Theme.colors.pageBackground
    }
    header: SharingTopBar {
        title: page.title
        onBack: page.StackView.view.pop()
    }

    QrScannerScreenState {
        id: scannerState
        onCodeAccepted: code => page.finished(code)
        onRunScript: script => webView.runJavaScript(script)
    }

    WebChannel {
        id: channel
    }

    WebEngineView {
        id: webView
        objectName: "scannerView"
        anchors.fill: parent
        webChannel: channel
        settings.playbackRequiresUserGesture: false
        // The page asks only for the camera; it is granted without a second prompt.
        onFeaturePermissionRequested: (securityOrigin, feature) => grantFeaturePermission(securityOrigin, feature, true)
        Component.onCompleted: {
            channel.registerObject("scanner", scannerState.bridge);
            scannerState.pageReady = true;
            url = page.scannerPage;
        }
    }

    FilledButton {
        id: retryCameraButton
        objectName: "retryCameraButton"
        visible: scannerState.cameraError !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        text: "Try camera again"
        contentItem: ButtonContent {
            iconName: "refresh"
            text: retryCameraButton.text
            color: Theme.colors.filledButtonText
        }
        onClicked: scannerState.retryCamera()
    }

    Component.onDestruction: {
        if (scannerState.pageReady)
            webView.runJavaScript("stopScanner()");
    }
}
