import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A filled text field with a label, a leading icon, an optional eye button and an error line.
ColumnLayout {
    id: field

    property alias text: input.text
    property alias input: input
    property string label
    property string hint
    property string icon
    property string error
    property bool secret: false
    property bool hidden: true
    signal accepted
    signal toggleHidden

    spacing: 4

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 64
        radius: Theme.fieldRadius
        color: Theme.colors.fieldFill
        border.width: input.activeFocus ? Theme.fieldFocusedBorderWidth : Theme.fieldBorderWidth
        border.color: field.error !== "" ? Theme.colors.error
                                         : input.activeFocus ? Theme.colors.fieldFocusedBorder
                                                             : Theme.colors.fieldBorder

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
            AppIcon {
                visible: field.icon !== ""
                glyph: field.icon
                size: 20
                color: Theme.colors.bodySmallText
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    Layout.fillWidth: true
                    text: field.label
                    font.pixelSize: input.activeFocus || input.text !== "" ? 12 : 16
                    color: input.activeFocus ? Theme.colors.primary : Theme.colors.bodySmallText
                }
                TextInput {
                    id: input
                    Layout.fillWidth: true
                    visible: activeFocus || text !== ""
                    font.pixelSize: 16
                    color: Theme.colors.titleText
                    selectByMouse: true
                    clip: true
                    echoMode: field.secret && field.hidden ? TextInput.Password : TextInput.Normal
                    passwordCharacter: "\u2022"
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onAccepted: field.accepted()
                    Text {
                        visible: input.text === "" && input.activeFocus
                        text: field.hint
                        font: input.font
                        color: Theme.colors.bodySmallText
                    }
                }
            }
            ToolButton {
                objectName: "eyeButton"
                visible: field.secret
                onClicked: field.toggleHidden()
                contentItem: AppIcon {
                    // An open eye while the text is hidden, a crossed-out one while it shows.
                    glyph: field.hidden ? "eye" : "eye_off"
                    size: 20
                    color: Theme.colors.bodySmallText
                }
                background: Item {}
            }
        }
        MouseArea {
            anchors.fill: parent
            z: -1
            onClicked: input.forceActiveFocus()
        }
    }
    Text {
        objectName: "errorText"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        visible: field.error !== ""
        text: field.error
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.colors.error
    }
}
