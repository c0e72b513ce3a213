import QtQuick
import QtQuick.Templates as T
import TaviloShare

// A short notice at the bottom of the window. It does not block the screen and goes by itself;
// `show` without a duration uses the default one.
T.Popup {
    id: notice

    readonly property int defaultDurationMs: 4000
    readonly property int fadeMs: 150
    readonly property alias text: label.text

    function show(message, durationMs) {
        label.text = message;
        hideTimer.interval = durationMs > 0 ? durationMs : defaultDurationMs;
        open();
        hideTimer.restart();
    }

    objectName: "notice"
    parent: T.Overlay.overlay
    modal: false
    focus: false
    closePolicy: T.Popup.NoAutoClose
    width: parent ? Math.min(560, parent.width - 32) : 0
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    // The template has no size of its own: without these the notice is 0 high, its text hangs
    // from the bottom edge of the window and its background is not drawn.
    implicitWidth: contentWidth + leftPadding + rightPadding
    implicitHeight: contentHeight + topPadding + bottomPadding
    padding: 16
    leftPadding: 20
    rightPadding: 20

    contentItem: Text {
        id: label
        objectName: "noticeText"
        color: Theme.colors.surface
        font.pixelSize: 15
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 12
        color: Theme.colors.onSurface
    }
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: notice.fadeMs }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: notice.fadeMs }
    }

    Timer {
        id: hideTimer
        onTriggered: notice.close()
    }
}
