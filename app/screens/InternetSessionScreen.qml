import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// One side of a running Internet share: the connection state, the files and, for the guest,
// the downloads; for the host the join link and the end of the session. It owns the session:
// whenever the screen goes away, the session closes.
Page {
    id: page
    objectName: "internetSessionScreen"

    property QtObject session
    // The host's selection label; empty for a guest.
    property string selectionLabel
    readonly property alias screenState: sessionState
    // What closing the window would stop: the host's share (a guest's downloads are its own).
    readonly property string runningShare: sessionState.isHost
        ? "the Internet share of " + selectionLabel : ""
    readonly property color progressColor: Theme.dark ? "#66BB6A" : "#2E7D32"

    title: "Internet Share"
    background: Rectangle {
        color: Theme.colors.pageBackground
    }
    header: SharingTopBar {
        title: page.title
        onBack: page.StackView.view.pop()
        IconToolButton {
            objectName: "stopInternetSharingAppBarButton"
            visible: sessionState.isHost
            iconName: "stop"
            iconColor: Theme.colors.error
            tip: "Terminate session"
            onClicked: stopDialog.open()
        }
    }

    InternetSessionScreenState {
        id: sessionState
        session: page.session
        onNotice: (text, durationMs) => notice.show(text, durationMs)
        onReturnToFirstScreen: page.StackView.view.pop(null)
        onFailureChanged: {
            if (failure !== "")
                failureDialog.show("Download failed", failure);
        }
    }

    component MutedLine: Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: Theme.colors.bodySmallText
    }

    component FileCard: ThemedCard {
        id: card
        required property int index
        required property string fileId
        required property string relativePath
        required property string details
        required property bool selected
        required property bool downloading
        required property bool paused
        required property real progress
        required property string percent
        required property string savedPath

        objectName: "fileCard_" + fileId
        implicitHeight: cardColumn.implicitHeight + 24

        ColumnLayout {
            id: cardColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ThemedCheckBox {
                    objectName: "fileCheckBox_" + card.fileId
                    visible: !sessionState.isHost
                    checked: card.selected
                    enabled: !card.downloading
                    onToggled: sessionState.setSelected(card.fileId, checked)
                }
                Rectangle {
                    implicitWidth: 44
                    implicitHeight: 44
                    radius: 12
                    color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.12)
                    AppIcon {
                        anchors.centerIn: parent
                        glyph: "file"
                        size: 22
                        color: Theme.colors.primary
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: card.relativePath
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: Theme.colors.titleText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        objectName: "fileDetails_" + card.fileId
                        Layout.fillWidth: true
                        text: card.details
                        font.pixelSize: 13
                        color: Theme.colors.bodySmallText
                        wrapMode: Text.Wrap
                        maximumLineCount: card.downloading ? 6 : 2
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "fileSaved_" + card.fileId
                        Layout.fillWidth: true
                        visible: card.savedPath !== "" && !card.downloading
                        text: "Saved to " + card.savedPath
                        font.pixelSize: 13
                        color: page.progressColor
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 3
                        elide: Text.ElideRight
                    }
                }
                IconToolButton {
                    objectName: "showInFolder_" + card.fileId
                    visible: card.savedPath !== "" && !card.downloading
                    iconName: "folder"
                    iconColor: Theme.colors.primary
                    tip: "Show in folder"
                    onClicked: sessionState.showInFolder(card.fileId)
                }
                AppIcon {
                    visible: sessionState.isHost
                    glyph: "eye"
                    size: 22
                    color: Theme.colors.bodySmallText
                }
                IconToolButton {
                    objectName: "fileAction_" + card.fileId
                    visible: !sessionState.isHost
                    iconName: !card.downloading ? "download" : card.paused ? "play" : "pause"
                    iconColor: Theme.colors.primary
                    tip: !card.downloading ? "Download" : card.paused ? "Resume download" : "Pause download"
                    background: Rectangle {
                        radius: width / 2
                        color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                                       parent.down ? 0.24 : parent.hovered ? 0.18 : 0.12)
                    }
                    onClicked: card.downloading ? sessionState.togglePause(card.fileId)
                                                : sessionState.download(card.fileId)
                }
            }
            Rectangle {
                objectName: "fileProgress_" + card.fileId
                Layout.fillWidth: true
                visible: card.downloading
                implicitHeight: 8
                radius: 4
                color: Qt.rgba(page.progressColor.r, page.progressColor.g, page.progressColor.b, 0.2)
                Rectangle {
                    width: parent.width * Math.max(0, Math.min(1, card.progress))
                    height: parent.height
                    radius: 4
                    color: page.progressColor
                }
            }
            Text {
                objectName: "filePercent_" + card.fileId
                Layout.alignment: Qt.AlignRight
                visible: card.downloading
                text: card.percent
                font.pixelSize: 13
                font.weight: Font.Bold
                color: page.progressColor
            }
        }
    }

    // Only the file cards on screen exist, so a share of 100,000 files costs what a screenful
    // does; everything above the files is the header, the host's controls the footer.
    ListView {
        id: scroll
        objectName: "sessionContent"
        anchors.fill: parent
        readonly property real bodyWidth: Math.min(width - 48, 720)
        readonly property real bodyX: (width - bodyWidth) / 2
        spacing: 12
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        model: sessionState.connected ? sessionState.files : null
        ScrollBar.vertical: ScrollBar {}
        // The header grows as the file section appears; a view nobody scrolled stays at its top.
        property bool keepAtTop: true
        onMovementEnded: keepAtTop = atYBeginning
        onOriginYChanged: {
            if (keepAtTop)
                positionViewAtBeginning();
        }

        header: ColumnLayout {
            id: body
            x: scroll.bodyX
            width: scroll.bodyWidth
            spacing: 16

            Item {
                implicitHeight: 8
            }
            AppIcon {
                objectName: "stateIcon"
                Layout.alignment: Qt.AlignHCenter
                glyph: sessionState.icon
                size: 64
                color: sessionState.connected ? page.progressColor : Theme.colors.primary
            }
            Text {
                objectName: "stateTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: sessionState.title
                wrapMode: Text.Wrap
                font.pixelSize: 26
                font.weight: Font.ExtraBold
                color: Theme.colors.titleText
            }
            MutedLine {
                text: sessionState.connected
                      ? "Firebase matchmaking is complete. The WebRTC DataChannel is now direct."
                      : "Signaling is encrypted before it is written to Firebase."
            }
            SectionCard {
                objectName: "selectionLabelEntry"
                Layout.fillWidth: true
                visible: page.selectionLabel !== ""
                EntryRow {
                    glyph: "folder"
                    title: "Ready to share after connection"
                    subtitle: page.selectionLabel
                    hoverEnabled: false
                }
            }
            SectionCard {
                Layout.fillWidth: true
                visible: sessionState.isHost
                EntryRow {
                    objectName: "internetExpiresIn"
                    glyph: "timer"
                    title: "Expires in"
                    subtitle: sessionState.remainingLabel
                    hoverEnabled: false
                }
            }
            // Everyone who joined this share, with what they are receiving now.
            SectionCard {
                objectName: "guestList"
                Layout.fillWidth: true
                visible: sessionState.isHost && sessionState.guests.length > 0
                Repeater {
                    model: sessionState.guests
                    EntryRow {
                        objectName: "guest_" + index
                        glyph: modelData.icon
                        title: modelData.name + (modelData.state === "reconnecting"
                                                 ? " · reconnecting" : "")
                        subtitle: modelData.since + " · " + modelData.activity
                        hoverEnabled: false
                        opacity: modelData.state === "gone" ? 0.6 : 1
                    }
                }
            }

            ColumnLayout {
                objectName: "fileSection"
                Layout.fillWidth: true
                visible: sessionState.connected
                spacing: 12

                Text {
                    text: sessionState.isHost ? "Shared files" : "Available files"
                    font.pixelSize: 20
                    font.weight: Font.Bold
                    color: Theme.colors.titleText
                }
                GridLayout {
                    id: selectionBar
                    objectName: "selectionBar"
                    Layout.fillWidth: true
                    visible: !sessionState.isHost && sessionState.fileCount > 0
                    // Side by side from 440 pixels on; below, the button goes under the box.
                    columns: body.width >= 440 ? 2 : 1
                    columnSpacing: 12
                    rowSpacing: 8
                    ThemedCheckBox {
                        objectName: "selectAllCheckBox"
                        Layout.fillWidth: selectionBar.columns === 2
                        text: "Select all files"
                        checked: sessionState.allSelected
                        onToggled: sessionState.toggleSelectAll()
                    }
                    FilledButton {
                        id: downloadSelectedButton
                        objectName: "downloadSelectedButton"
                        Layout.alignment: selectionBar.columns === 2 ? Qt.AlignRight : Qt.AlignLeft
                        // The icon, its gap and the label: the content alone has no width of its own.
                        Layout.preferredWidth: downloadLabel.advanceWidth + 36 + leftPadding + rightPadding
                        leftPadding: 24
                        rightPadding: 24
                        enabled: sessionState.selectedCount > 0
                        text: "DOWNLOAD (" + sessionState.selectedCount + ")"
                        contentItem: ButtonContent {
                            iconName: "download"
                            text: downloadSelectedButton.text
                            color: Theme.colors.filledButtonText
                        }
                        onClicked: sessionState.downloadSelected()
                        TextMetrics {
                            id: downloadLabel
                            font: Theme.buttonFont
                            text: downloadSelectedButton.text
                        }
                    }
                }
                SectionCard {
                    objectName: "waitingForFiles"
                    Layout.fillWidth: true
                    visible: sessionState.fileCount === 0
                    RowLayout {
                        Layout.margins: 12
                        spacing: 16
                        BusyIndicator {
                            Layout.preferredWidth: 28
                            Layout.preferredHeight: 28
                            running: parent.visible
                        }
                        Text {
                            text: "Waiting for the file list\u2026"
                            font.pixelSize: 15
                            color: Theme.colors.bodyLargeText
                        }
                    }
                }
            }
            Item {
                implicitHeight: 0
            }
        }
        delegate: FileCard {
            x: scroll.bodyX
            width: scroll.bodyWidth
        }
        footer: ColumnLayout {
            x: scroll.bodyX
            width: scroll.bodyWidth
            spacing: 16

            Item {
                implicitHeight: 0
            }
            ColumnLayout {
                objectName: "hostActions"
                Layout.fillWidth: true
                visible: sessionState.isHost
                spacing: 12

                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: joinUrlText.implicitHeight + 32
                    radius: 16
                    color: Theme.colors.cardColor
                    border.width: 1
                    border.color: Theme.colors.cardBorder
                    TextEdit {
                        id: joinUrlText
                        objectName: "internetJoinUrl"
                        anchors.fill: parent
                        anchors.margins: 16
                        horizontalAlignment: TextEdit.AlignHCenter
                        text: sessionState.joinUrl
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.family: "monospace"
                        font.pixelSize: 15
                        font.bold: true
                        color: Theme.colors.titleText
                    }
                }
                FilledButton {
                    id: copyLinkButton
                    objectName: "copyInternetLinkButton"
                    Layout.fillWidth: true
                    text: "COPY INTERNET LINK"
                    contentItem: ButtonContent {
                        iconName: "copy"
                        text: copyLinkButton.text
                        color: Theme.colors.filledButtonText
                    }
                    onClicked: sessionState.copyLink()
                }
                OutlinedButton {
                    id: showQrButton
                    objectName: "showInternetQrButton"
                    Layout.fillWidth: true
                    text: "SHOW QR CODE"
                    contentItem: ButtonContent {
                        iconName: "qr_code"
                        text: showQrButton.text
                        color: Theme.colors.outlinedButtonText
                    }
                    onClicked: qrDialog.open()
                }
                OutlinedButton {
                    id: stopButton
                    objectName: "stopInternetSharingButton"
                    Layout.fillWidth: true
                    text: "STOP SHARING"
                    contentItem: ButtonContent {
                        iconName: "stop"
                        text: stopButton.text
                        color: Theme.colors.outlinedButtonText
                    }
                    onClicked: stopDialog.open()
                }
            }
            MutedLine {
                text: "Files travel directly between devices over WebRTC. Firebase handles only encrypted matchmaking and never receives file contents."
            }
            Item {
                implicitHeight: 24
            }
        }
    }

    Dialog {
        id: qrDialog
        objectName: "internetQrDialog"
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
                text: "Scan to join over the Internet"
                wrapMode: Text.Wrap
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
                    objectName: "internetQrCode"
                    anchors.centerIn: parent
                    width: 240
                    height: 240
                    text: sessionState.joinUrl
                }
            }
            OutlinedButton {
                objectName: "closeInternetQrButton"
                Layout.fillWidth: true
                text: "CLOSE"
                onClicked: qrDialog.close()
            }
        }
    }

    Dialog {
        id: stopDialog
        objectName: "stopInternetSharingDialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        modal: true
        padding: 24
        // Only "STOP" answers yes; any other way of closing is a no.
        onAccepted: sessionState.stopSession()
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
                text: "Stop Internet sharing?"
                wrapMode: Text.Wrap
                font.pixelSize: 22
                font.weight: Font.Bold
                color: Theme.colors.titleText
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "The connection will close immediately and the link will no longer work."
                wrapMode: Text.Wrap
                font.pixelSize: 15
                color: Theme.colors.bodyLargeText
            }
            Text {
                objectName: "stopWarning"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                visible: text !== ""
                text: sessionState.stopWarning
                wrapMode: Text.Wrap
                font.pixelSize: 15
                font.weight: Font.Bold
                color: Theme.colors.error
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                OutlinedButton {
                    objectName: "cancelStopInternetButton"
                    Layout.fillWidth: true
                    text: "CANCEL"
                    onClicked: stopDialog.reject()
                }
                FilledButton {
                    objectName: "confirmStopInternetButton"
                    Layout.fillWidth: true
                    text: "STOP"
                    onClicked: stopDialog.accept()
                }
            }
        }
    }

    SharingMessageDialog {
        id: failureDialog
        objectName: "downloadFailedDialog"
        onClosed: sessionState.dismissFailure()
    }

    SharingNotice {
        id: notice
    }
}
