import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// The "Dark mode" entry of a menu. It always shows the theme the root applies: a press asks
// for the other theme through `darkModeChosen` and the switch follows once the root has it.
SwitchDelegate {
    id: control

    signal darkModeChosen(bool on)

    readonly property int trackWidth: 48
    readonly property int trackHeight: 28
    readonly property int knobMargin: 4

    Layout.fillWidth: true
    Layout.leftMargin: 12
    Layout.rightMargin: 12
    hoverEnabled: true
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    text: "Dark mode"
    checked: Theme.dark

    onToggled: {
        const on = checked;
        checked = Qt.binding(() => Theme.dark);
        darkModeChosen(on);
    }

    contentItem: RowLayout {
        spacing: 16

        AppIcon {
            objectName: "darkModeIcon"
            glyph: control.checked ? "moon" : "sun"
            color: Theme.dark ? Theme.colors.secondary : Theme.colors.primary
        }
        Text {
            Layout.fillWidth: true
            text: control.text
            color: Theme.colors.titleText
            font.pixelSize: 16
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        Item {
            implicitWidth: control.trackWidth
            implicitHeight: control.trackHeight
        }
    }
    indicator: Rectangle {
        x: control.width - width - control.rightPadding
        y: (control.height - height) / 2
        width: control.trackWidth
        height: control.trackHeight
        radius: height / 2
        color: control.checked ? Theme.colors.primary : Theme.colors.surfaceContainerHighest
        border.width: control.checked ? 0 : 1.5
        border.color: Theme.colors.outline

        Rectangle {
            width: parent.height - 2 * control.knobMargin
            height: width
            radius: width / 2
            y: control.knobMargin
            x: control.checked ? parent.width - width - control.knobMargin : control.knobMargin
            color: control.checked ? "white" : Theme.colors.bodySmallText

            Behavior on x {
                NumberAnimation { duration: Theme.transitionMs; easing.type: Easing.OutCubic }
            }
        }
    }
    background: Rectangle {
        radius: 14
        color: Qt.rgba(Theme.colors.primary.r, Theme.colors.primary.g, Theme.colors.primary.b,
                       control.down ? 0.16 : control.hovered ? 0.08 : 0)
    }
}
