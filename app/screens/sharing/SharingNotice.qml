import QtQuick
import TaviloShare
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A short notice at the bottom of the window that closes by itself.
T.Popup {
    id: notice

    property string text
    // The duration of a notice that names none.
    readonly property int defaultDurationMs: 4000

    function show(message, durationMs) {
        text = message;
        timer.interval = durationMs > 0 ? durationMs : defaultDurationMs;
        open();
        timer.restart();
    }

    parent: T.Overlay.overlay
    modal: false
    closePolicy: T.Popup.NoAutoClose
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: parent ? Math.min(parent.width - 32, 560) : 400
    // The template has no size of its own: without these the notice is 0 high, its text hangs
    // from the bottom edge of the window and its background is not drawn.
    implicitWidth: contentWidth + leftPadding + rightPadding
    implicitHeight: contentHeight + topPadding + bottomPadding
    padding: 16

    background: Rectangle {
        radius: 8
        color: Theme.dark ? "#E3ECF7" : "#1F2D44"
    }
    contentItem: Text {
        objectName: "noticeText"
        text: notice.text
        wrapMode: Text.Wrap
        font.pixelSize: 15
        color: Theme.dark ? "#102A56" : "white"
    }

    Timer {
        id: timer
        onTriggered: notice.close()
    }
}
