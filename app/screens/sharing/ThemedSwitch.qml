import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// A switch in the theme: the accent track when on, as the dark-mode switch draws it. The basic
// style's own track follows the system palette, grey in either theme.
Switch {
    id: control

    readonly property int trackWidth: 48
    readonly property int trackHeight: 28
    readonly property int knobMargin: 4

    indicator: Rectangle {
        objectName: "switchTrack"
        x: control.leftPadding
        y: (control.height - height) / 2
        implicitWidth: control.trackWidth
        implicitHeight: control.trackHeight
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
}
