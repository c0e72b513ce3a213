import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// The host's view of a running LAN share: its URL and QR code, the countdown, and STOP.
// It owns the share: whenever the screen goes away, the server stops.
Page {
    id: page
    objectName: "hostSessionScreen"

    property HostServerHandle server
    readonly property alias screenState: sessionState
    // What closing the window would stop, while the share runs.
    readonly property string runningShare: sessionState.counting
        ? "the LAN share of " + sessionState.displayName : ""

    title: "Share ready"
    background: Rectangle {
        color: Theme.colors.pageBackground
    }
    header: SharingTopBar {
        title: page.title
        onBack: page.StackView.view.pop()
    }

    HostSessionScreenState {
        id: sessionState
        server: page.server
        onNotice: (text, durationMs) => notice.show(text, durationMs)
        onReturnToFirstScreen: page.StackView.view.pop(null)
    }

    component DetailRow: RowLayout {
        property string icon
        property string label
        property string value
        Layout.fillWidth: true
        spacing: 12
        AppIcon {
            glyph: parent.icon
            size: 20
            color: Theme.colors.primary
        }
        Text {
            Layout.fillWidth: true
            text: parent.label
            font.pixelSize: 15
            color: Theme.colors.bodyLargeText
        }
        Text {
            objectName: parent.objectName + "Value"
            text: parent.value
            font.pixelSize: 15
            font.weight: Font.Bold
            color: Theme.colors.titleText
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(scroll.availableWidth - 48, 640)
            x: (scroll.availableWidth - width) / 2
            spacing: 16

            Item {
                implicitHeight: 8
            }
            AppIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: "check_circle"
                size: 56
                color: Theme.colors.primary
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Your private share URL"
                font.pixelSize: 28
                font.weight: Font.ExtraBold
                color: Theme.colors.titleText
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Send this URL only to the person you want to connect."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodyLargeFontSize
                color: Theme.colors.bodyLargeText
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: urlText.implicitHeight + 32
                radius: 16
                color: Theme.colors.cardColor
                border.width: 1
                border.color: Theme.colors.cardBorder
                TextEdit {
                    id: urlText
                    objectName: "shareUrl"
                    anchors.fill: parent
                    anchors.margins: 16
                    text: sessionState.shareUrl
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 16
                    font.bold: true
                    color: Theme.colors.titleText
                }
            }
            FilledButton {
                id: openShareButton
                objectName: "openShareInBrowserButton"
                Layout.fillWidth: true
                text: "OPEN SHARED FOLDER IN BROWSER"
                contentItem: ButtonContent {
                    iconName: "open_in_new"
                    text: openShareButton.text
                    color: Theme.colors.filledButtonText
                }
                onClicked: sessionState.openShareInBrowser()
            }
            OutlinedButton {
                id: copyUrlButton
                objectName: "copyUrlButton"
                Layout.fillWidth: true
                text: "COPY SHARE URL"
                contentItem: ButtonContent {
                    iconName: "copy"
                    text: copyUrlButton.text
                    color: Theme.colors.outlinedButtonText
                }
                onClicked: sessionState.copyUrl()
            }
            OutlinedButton {
                id: showQrButton
                objectName: "showQrButton"
                Layout.fillWidth: true
                text: "SHOW QR CODE"
                contentItem: ButtonContent {
                    iconName: "qr_code"
                    text: showQrButton.text
                    color: Theme.colors.outlinedButtonText
                }
                onClicked: qrDialog.open()
            }
            ThemedCard {
                Layout.fillWidth: true
                implicitHeight: details.implicitHeight + 32
                ColumnLayout {
                    id: details
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    DetailRow {
                        objectName: "virtualFolderDetail"
                        icon: "folder"
                        label: "Virtual folder"
                        value: sessionState.displayName
                    }
                    DetailRow {
                        objectName: "expiresInDetail"
                        icon: "timer"
                        label: "Expires in"
                        value: sessionState.remainingLabel
                    }
                    DetailRow {
                        objectName: "passwordDetail"
                        icon: "lock"
                        label: "Password"
                        value: sessionState.passwordRequired ? "Required" : "Not required"
                    }
                    DetailRow {
                        objectName: "refusedAttemptsDetail"
                        visible: sessionState.passwordRequired
                        icon: "lock"
                        label: "Wrong passwords refused"
                        value: sessionState.refusedAttempts
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "The URL contains a random session identifier only. It does not contain your folder location or password."
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: Theme.colors.bodySmallText
            }
            OutlinedButton {
                id: stopSharingButton
                objectName: "stopSharingButton"
                Layout.fillWidth: true
                text: "STOP SHARING"
                contentItem: ButtonContent {
                    iconName: "stop"
                    text: stopSharingButton.text
                    color: Theme.colors.outlinedButtonText
                }
                onClicked: stopDialog.open()
            }
            Item {
                implicitHeight: 24
            }
        }
    }

    Dialog {
        id: qrDialog
        objectName: "qrDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 360, 360)
        modal: true
        padding: 24
        background: Rectangle {
            radius: 24
            color: Theme.colors.surface
        }
        contentItem: ColumnLayout {
            spacing: 16
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Scan to connect"
                font.pixelSize: 22
                font.weight: Font.ExtraBold
                color: Theme.colors.titleText
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 264
                implicitHeight: 264
                radius: 16
                color: "white"
                QrCodeItem {
                    objectName: "sessionQrCode"
                    anchors.centerIn: parent
                    width: 240
                    height: 240
                    text: sessionState.shareUrl
                }
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Open Tavilo Share on the other device and scan this code."
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: Theme.colors.bodySmallText
            }
            OutlinedButton {
                objectName: "closeQrButton"
                Layout.fillWidth: true
                text: "CLOSE"
                onClicked: qrDialog.close()
            }
        }
    }

    Dialog {
        id: stopDialog
        objectName: "stopSharingDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        modal: true
        padding: 24
        // Only "STOP" answers yes; any other way of closing is a no.
        onAccepted: sessionState.stopSharing()
        background: Rectangle {
            radius: 24
            color: Theme.colors.surface
        }
        contentItem: ColumnLayout {
            spacing: 12
            AppIcon {
                Layout.alignment: Qt.AlignHCenter
                glyph: "stop"
                size: 28
                color: Theme.colors.error
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Stop sharing?"
                font.pixelSize: 22
                font.weight: Font.Bold
                color: Theme.colors.titleText
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "This session URL will be invalidated immediately."
                wrapMode: Text.Wrap
                font.pixelSize: 15
                color: Theme.colors.bodyLargeText
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                OutlinedButton {
                    objectName: "cancelStopButton"
                    Layout.fillWidth: true
                    text: "CANCEL"
                    onClicked: stopDialog.reject()
                }
                FilledButton {
                    objectName: "confirmStopButton"
                    Layout.fillWidth: true
                    text: "STOP"
                    onClicked: stopDialog.accept()
                }
            }
        }
    }

    SharingNotice {
        id: notice
    }
}
