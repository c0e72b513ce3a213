import QtQuick
import QtQuick.Controls.Basic
import TaviloShare

// A round icon button with a tooltip, for title bars.
ToolButton {
    id: control

    property string iconName
    property string tip
    property color iconColor: Theme.colors.topBarForeground

    readonly property int tooltipDelayMs: 600

    implicitWidth: 48
    implicitHeight: 48
    hoverEnabled: true
    Accessible.name: tip
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    ToolTip.delay: tooltipDelayMs

    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            glyph: control.iconName
            color: control.iconColor
        }
    }
    background: Rectangle {
        radius: width / 2
        color: Qt.rgba(control.iconColor.r, control.iconColor.g, control.iconColor.b,
                       control.down ? 0.16 : control.hovered ? 0.08 : 0)
    }
}
