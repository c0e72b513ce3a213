import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import TaviloShare

// A screen's content column: centred, at most `maxContentWidth` wide inside the side margins,
// and scrolling when the window is too small for it.
Flickable {
    id: scroller

    property int maxContentWidth: ScreenLayout.landingContentWidth
    property bool centerVertically: true
    property int verticalPadding: 24
    property alias spacing: column.spacing
    default property alias content: column.data
    readonly property int sideMargin: ScreenLayout.sideMargin(width)

    clip: true
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 2 * verticalPadding)
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        width: Math.max(0, Math.min(scroller.maxContentWidth, scroller.width - 2 * scroller.sideMargin))
        x: (scroller.width - width) / 2
        y: scroller.centerVertically
           ? Math.max(scroller.verticalPadding, (scroller.height - implicitHeight) / 2)
           : scroller.verticalPadding
        spacing: 16
    }
}
