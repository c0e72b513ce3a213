import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// Where the host chooses what to share, for how long and with which password, then starts.
Page {
    id: page
    objectName: "hostSetupScreen"

    // A ShareMode: 0 LAN, 1 Internet.
    property int mode: 0
    readonly property alias screenState: setupState

    title: "Host with " + (mode === 1 ? "Internet Share" : "LAN Share")
    background: Rectangle {
        color: Theme.colors.pageBackground
    }
    header: SharingTopBar {
        title: page.title
        onBack: page.StackView.view.pop()
    }

    HostSetupScreenState {
        id: setupState
        mode: page.mode
        onNotice: (text, durationMs) => notice.show(text, durationMs)
        onStartFailed: (title, text) => failureDialog.show(title, text)
        // Made from its own file: a component declared here would die with this screen.
        onLanShareStarted: server => page.StackView.view.replace(page, Qt.resolvedUrl("HostSessionScreen.qml"), {server: server})
        onInternetShareStarted: (session, selectionLabel) => page.StackView.view.replace(page, Qt.resolvedUrl("InternetSessionScreen.qml"), {session: session, selectionLabel: selectionLabel})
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
            Text {
                text: "Choose what to share"
                font.pixelSize: 28
                font.weight: Font.ExtraBold
                color: Theme.colors.titleText
            }
            Text {
                Layout.fillWidth: true
                text: "Only the folder you select will be visible to the other device."
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodyLargeFontSize
                lineHeight: Theme.bodyLargeLineHeight
                color: Theme.colors.bodyLargeText
            }

            SectionCard {
                Layout.fillWidth: true
                EntryRow {
                    objectName: "chooseFolderEntry"
                    glyph: "folder"
                    title: "Choose a folder"
                    subtitle: "Share everything inside it"
                    enabled: !setupState.picking
                    onClicked: setupState.selectFolder()
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.colors.divider
                }
                EntryRow {
                    objectName: "chooseFilesEntry"
                    glyph: "file"
                    title: "Choose files"
                    subtitle: "Select one or multiple files"
                    enabled: !setupState.picking
                    onClicked: setupState.selectFiles()
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    visible: setupState.hasSelection
                    color: Theme.colors.divider
                }
                EntryRow {
                    objectName: "selectionEntry"
                    visible: setupState.hasSelection
                    hoverEnabled: false
                    down: false
                    glyph: setupState.selectionIsFolder ? "folder" : "files"
                    title: setupState.selectionName
                    subtitle: "Ready to share \u00b7 original location"
                }
                BusyIndicator {
                    objectName: "pickingIndicator"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    visible: setupState.picking
                    running: visible
                }
            }

            Rectangle {
                objectName: "readOnlyNotice"
                Layout.fillWidth: true
                implicitHeight: noticeRow.implicitHeight + 32
                radius: 16
                color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b, 0.10)
                RowLayout {
                    id: noticeRow
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 12
                    AppIcon {
                        Layout.alignment: Qt.AlignTop
                        glyph: "shield"
                        size: 22
                        color: Theme.colors.primary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Read-only virtual share\nThe folder stays in its original location. No copy is created. Remote access is limited to browsing and downloading\u2014never editing, deleting, uploading, commands, or execution."
                        wrapMode: Text.Wrap
                        font.pixelSize: 14
                        lineHeight: 1.3
                        color: Theme.colors.titleText
                    }
                }
            }

            SectionCard {
                Layout.fillWidth: true
                Text {
                    Layout.margins: 12
                    Layout.bottomMargin: 4
                    text: "SESSION EXPIRES AFTER"
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    font.letterSpacing: 1.2
                    color: Theme.colors.bodySmallText
                }
                ThemedComboBox {
                    id: lifetimeBox
                    objectName: "lifetimeBox"
                    Layout.fillWidth: true
                    Layout.margins: 8
                    model: setupState.lifetimeLabels
                    currentIndex: setupState.lifetimeLabels.indexOf(setupState.lifetimeLabel)
                    onActivated: index => setupState.lifetimeLabel = textAt(index)
                }
            }

            SectionCard {
                Layout.fillWidth: true
                EntryRow {
                    objectName: "passwordSwitchEntry"
                    glyph: "lock"
                    title: "Protect with password"
                    subtitle: "Optional"
                    onClicked: setupState.passwordProtected = !setupState.passwordProtected
                    trailing: ThemedSwitch {
                        objectName: "passwordSwitch"
                        checked: setupState.passwordProtected
                        onToggled: setupState.passwordProtected = checked
                    }
                }
                SharingTextField {
                    id: passwordField
                    objectName: "sessionPasswordField"
                    Layout.fillWidth: true
                    Layout.margins: 8
                    visible: setupState.passwordProtected
                    label: "Session password"
                    icon: "key"
                    secret: true
                    hidden: setupState.passwordHidden
                    text: setupState.password
                    onToggleHidden: setupState.passwordHidden = !setupState.passwordHidden
                    input.onTextEdited: setupState.password = input.text
                }
            }

            FilledButton {
                id: continueHostButton
                objectName: "continueHostButton"
                Layout.fillWidth: true
                enabled: setupState.canStart
                text: setupState.starting ? "STARTING\u2026" : "START HOSTING"
                contentItem: ButtonContent {
                    iconName: setupState.starting ? "" : "broadcast"
                    text: continueHostButton.text
                    color: Theme.colors.filledButtonText
                }
                onClicked: {
                    passwordField.input.focus = false;
                    setupState.start();
                }
                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.leftMargin: 24
                    width: 24
                    height: 24
                    visible: setupState.starting
                    running: visible
                }
            }
            Item {
                implicitHeight: 24
            }
        }
    }

    SharingNotice {
        id: notice
    }
    SharingMessageDialog {
        id: failureDialog
        objectName: "startFailedDialog"
    }
}
